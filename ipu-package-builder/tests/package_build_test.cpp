// The whole package build with the substitute SDK of this build tree and the
// repository's static runtime, from the repository root.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipu_exchange/encode.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_package_builder/package.hpp"
#include "support/bytes.hpp"
#include "support/file.hpp"

namespace {

using namespace ipu_codegen;
using support::LogicalTile;
using support::PhysicalTile;
namespace fs = std::filesystem;

// Tile count of the C600. Logical numbers run from 0 to 1471, so 1472 serves below as the first
// invalid tile.
constexpr std::uint16_t kTiles = 1472;
const fs::path kRuntimeSource = "device/static_runtime.S";

fs::path sdk_root() {
  const char* build = std::getenv("IPU_BUILD_DIR");
  return fs::path(build != nullptr ? build : "build") / "sdk";
}

// One step per tile: call the runtime's trap routine with 0x4c000 as output
// and single input, the programs the probe command builds.
std::vector<TileProgram> probe_programs() {
  // Programs are listed by ascending logical tile, an order the build insists on; the coverage
  // test below shows that it rejects a list with two neighbours swapped.
  std::vector<TileProgram> programs;
  for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
    ComputeStep step;
    step.symbol = "korvane_static_breakcheck";
    step.output_address = TileAddress::absolute(0x4C000);
    step.input_addresses = {TileAddress::absolute(0x4C000)};
    programs.push_back(TileProgram{tile, {step}});
  }
  return programs;
}

// Fixture for the tests that need the substitute SDK. Tests of the plain probe programs share one
// finished package through probe(), while those with their own programs or data call build() for a
// fresh one.
class PackageBuild : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A cache of this test's own, so that it neither reads nor fills the user's.
    const fs::path cache = fs::temp_directory_path() / "breakcheck-package-build-test-cache";
    // Set once for the suite, before its first test runs and so before the shared probe package is
    // built. The last argument overwrites a value already in the environment.
    setenv("IPU_KERNEL_CACHE", cache.c_str(), 1);
  }

  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies need no check for the
    // SDK.
    if (!fs::exists(sdk_root() / "bin" / "popc")) GTEST_SKIP() << "the substitute SDK is not built";
  }

  static ipu_elf::Toolchain toolchain() { return ipu_elf::Toolchain::from_sdk(sdk_root()); }

  // The first call builds the package and later calls in the same process return the same object,
  // so tests must not depend on which of them runs first. If the build failed, each call records
  // the failure again and returns an empty application, which the callers' checks on the tile list
  // then stop at.
  static const ipu_package::Application& probe() {
    static const auto built =
        build_tile_program_package(probe_programs(), {}, toolchain(), kRuntimeSource);
    if (!built) ADD_FAILURE() << support::report(built.error());
    static const ipu_package::Application empty;
    return built ? *built : empty;
  }

  static std::expected<ipu_package::Application, PackageBuildError> build(
      const std::vector<TileProgram>& programs, const std::vector<TileProgramData>& data = {}) {
    return build_tile_program_package(programs, data, toolchain(), kRuntimeSource);
  }
};

// Returns the first symbol of that name. A miss is recorded as a failure and yields 0, so the
// calling test goes on and its later comparisons may fail as a consequence.
std::uint32_t symbol_address(const ipu_package::Application& app, std::string_view name) {
  for (const auto& symbol : app.debug_symbols) {
    if (symbol.name == name) return symbol.address;
  }
  ADD_FAILURE() << "no debug symbol " << name;
  return 0;
}

std::vector<std::uint8_t> words_le(std::initializer_list<std::uint32_t> words) {
  std::vector<std::uint8_t> bytes;
  for (const std::uint32_t word : words) support::append_le32(bytes, word);
  return bytes;
}

// Takes physical tile 0 as the reference for the layout, then holds each tile against it. Code can
// be identical on all tiles because the probe programs are identical and the runtime sits at the
// same addresses everywhere.
TEST_F(PackageBuild, ProbeTilesShareOneLayoutAndAreSortedByPhysicalTile) {
  const ipu_package::Application& app = probe();
  ASSERT_EQ(app.tiles.size(), kTiles);
  ASSERT_TRUE(app.validate());
  // The index in the list equals the physical number; other tests rely on this when they look a
  // tile up with tiles.at(physical).
  for (std::uint32_t i = 0; i < kTiles; ++i) ASSERT_EQ(app.tiles[i].physical_tile, PhysicalTile{i});

  const auto& first = app.tiles[0].segments;
  ASSERT_GE(first.size(), 4u);
  // build_tile emits the stub, the runtime segments, exchange rows, host segments, the code and
  // last the runtime state. The probes have neither rows nor host data, so what remains besides
  // stub, code and state is the runtime, at indices 1 to runtime_segments, and the code is second
  // to last.
  const std::size_t runtime_segments = first.size() - 3;
  const ipu_package::Segment& code = first[first.size() - 2];
  std::uint32_t runtime_end = 0;
  for (std::size_t i = 1; i <= runtime_segments; ++i) {
    runtime_end = std::max(runtime_end, first[i].address + first[i].memory_size);
  }
  // The code block must start at or after the highest runtime end, stay below 0x80000 and be
  // word-aligned.
  EXPECT_GE(code.address, runtime_end);
  EXPECT_LT(code.address + code.memory_size, 0x80000u);
  EXPECT_EQ(code.address % 4, 0u);

  const std::uint32_t start = symbol_address(app, "korvane_static_start");
  const std::uint32_t complete = symbol_address(app, "korvane_static_complete");
  const std::uint32_t breakcheck = symbol_address(app, "korvane_static_breakcheck");
  // The stub sets $m0 to the linked entry and branches to it: two instructions, hence the 8 bytes
  // expected below.
  const std::vector<std::uint8_t> stub =
      words_le({*ipu_exchange::encode_setzi_m(0, start), *ipu_exchange::encode_br_m(0)});
  // Load $m2 and $m3, call the trap routine through $m10, jump to completion.
  const std::vector<std::uint8_t> expected_code = words_le(
      {*ipu_exchange::encode_setzi_m(2, 0x4C000), *ipu_exchange::encode_setzi_m(3, 0x4C000),
       *ipu_exchange::encode_call_m_immediate(10, breakcheck),
       *ipu_exchange::encode_setzi_m(0, complete), *ipu_exchange::encode_br_m(0)});

  for (const ipu_package::TileImage& tile : app.tiles) {
    SCOPED_TRACE(tile.physical_tile);
    EXPECT_EQ(tile.entry_point, 0x4C010u);
    EXPECT_EQ(tile.command_address, 0u);
    EXPECT_EQ(tile.diagnostic_address, 0x58000u);
    const auto& segments = tile.segments;
    // An assertion, not an expectation, because the loop below indexes segments by the reference
    // tile's count.
    ASSERT_EQ(segments.size(), runtime_segments + 3);
    // Flags of 5 are what build_tile gives stub, runtime, rows and code; the runtime state gets 3.
    EXPECT_EQ(segments[0], (ipu_package::Segment{0x4C010, 8, stub, 5}));
    // Address, size and flags are compared but not the bytes: the externals for the sync context
    // and the PRNG seed depend on the logical tile, so the runtime's contents may differ from tile
    // to tile.
    for (std::size_t i = 1; i <= runtime_segments; ++i) {
      EXPECT_EQ(segments[i].address, first[i].address);
      EXPECT_EQ(segments[i].memory_size, first[i].memory_size);
      EXPECT_EQ(segments[i].flags, 5u);
    }
    // Five instructions of 4 bytes each make the 20 bytes.
    EXPECT_EQ(segments[runtime_segments + 1],
              (ipu_package::Segment{code.address, 20, expected_code, 5}));
    // Only the completion word is stored; the other 1756 of the 1760 bytes are zero-filled by the
    // image.
    EXPECT_EQ(segments.back(), (ipu_package::Segment{0x58000, 1760, {0, 0, 0, 0}, 3}));
  }
}

// Repeats the build's memory planning by hand, with its own sizing link and memory map, and checks
// that it arrives at the code address found in the package. It then compares the complete list of
// allocations, so an extra reservation fails the test as surely as a missing one.
TEST_F(PackageBuild, ProbeMemoryMapHoldsOnlyTheRuntimeTheTwoBlocksAndTheCodeBlock) {
  const ipu_package::Application& app = probe();
  ASSERT_FALSE(app.tiles.empty());
  const std::uint32_t code_address =
      app.tiles[0].segments[app.tiles[0].segments.size() - 2].address;

  // The sizing link and the layout, as the build lays them out.
  const auto artifact = toolchain().compile(kRuntimeSource, "static_runtime", {});
  ASSERT_TRUE(artifact);
  const std::vector<std::vector<std::uint8_t>> objects{
      *support::read_file(artifact->object, support::input_limit)};
  // These names have to lead to the same runtime layout as the build's own link, or the code
  // address computed below would not match the package.
  const std::vector<std::string> retained{"korvane_static_breakcheck", "korvane_static_complete",
                                          "korvane_static_worker_barrier"};
  // Program and staging addresses can be 0 here: placement does not depend on the values of the
  // externals.
  const auto sizing =
      link_runtime(objects, *runtime_symbols(LogicalTile{0}, 0, 0), KernelBuildPlan{}, retained);
  ASSERT_TRUE(sizing);
  memory::TileMemoryMap map;
  ASSERT_TRUE(reserve_shared_layout(map, *sizing, {}, probe_programs()));
  // Asks for the 20 bytes of a probe's code, word-aligned, between the runtime's end and 0x80000.
  // The block's reservation is larger than the request, since its end is rounded to a multiple of
  // 0x4000.
  memory::MemoryRequest request{"generated tile programs",       20,     4,
                                {*linked_end(*sizing), 0x80000}, 0x4000, 0};
  const auto block = map.allocate(request);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->range.start, code_address);
  EXPECT_EQ(block->reserved.end % 0x4000, 0u);

  std::vector<std::string> names;
  for (const auto& allocation : map.allocations()) names.push_back(allocation.name);
  // reserve_linked_image makes one reservation per segment under a single name, so the name recurs
  // as often as the runtime has segments.
  std::vector<std::string> expected(sizing->segments.size(), "linked runtime");
  expected.insert(expected.end(),
                  {"host exchange aperture", "runtime state", "generated tile programs"});
  EXPECT_EQ(names, expected);
}

// Checks the debug map against the segments of the first tile, and the one output binding that a
// package without inputs or weights still carries.
TEST_F(PackageBuild, ProbeDebugMapAndCompletionOutput) {
  const ipu_package::Application& app = probe();
  ASSERT_EQ(app.tiles.size(), kTiles);
  const auto& first = app.tiles[0].segments;
  const std::size_t runtime_segments = first.size() - 3;
  const std::uint32_t code_address = first[first.size() - 2].address;

  // The runtime is listed once for all tiles, one region per segment, and the generated code once
  // per tile; empty exchange rows or none add nothing.
  ASSERT_EQ(app.debug_regions.size(), runtime_segments + kTiles);
  for (std::size_t i = 0; i < runtime_segments; ++i) {
    EXPECT_EQ(app.debug_regions[i],
              (ipu_package::DebugRegion{ipu_package::kEveryTile, first[i + 1].address,
                                        first[i + 1].memory_size, "linked executable"}));
  }
  // In logical tile order, each on its physical tile.
  const auto topology = ipu_exchange::Topology::c600();
  // The region order follows the logical number while the tile stored in it is physical. With
  // logical tile 2 on physical tile 64, the third generated region names tile 64.
  for (std::uint16_t logical = 0; logical < kTiles; ++logical) {
    EXPECT_EQ(app.debug_regions[runtime_segments + logical],
              (ipu_package::DebugRegion{*topology.physical(LogicalTile{logical}), code_address, 20,
                                        "generated tile program"}));
  }
  EXPECT_TRUE(std::is_sorted(app.debug_symbols.begin(), app.debug_symbols.end(),
                             [](const auto& a, const auto& b) { return a.address < b.address; }));
  for (const auto& symbol : app.debug_symbols) {
    EXPECT_NE(symbol.name, "korvane_static_completion")
        << "externals lie outside the runtime's segments";
  }

  // Completion is one u32 read from physical tile 0 at 0x58000, the start of the runtime state,
  // whose first word is the completion word.
  EXPECT_EQ(
      app.outputs,
      (std::vector<ipu_package::Binding>{
          {"completion", "u32", {1}, {ipu_package::RegionSlice{PhysicalTile{0}, 0x58000, 0, 4}}}}));
  EXPECT_TRUE(app.inputs.empty());
  EXPECT_TRUE(app.weights.empty());
  EXPECT_TRUE(app.device_config_writes.empty());
  EXPECT_EQ(app.compiler_version, "0.1.0");
}

// Compares only the stub's bytes with the start of the image, which shows that nothing is placed
// before the stub at 0x4C010.
TEST_F(PackageBuild, ProbeImageOfTheFirstTileStartsAtTheStub) {
  const ipu_package::Application& app = probe();
  ASSERT_FALSE(app.tiles.empty());
  const auto image = app.tile_image(PhysicalTile{0});
  ASSERT_TRUE(image);
  EXPECT_TRUE(std::equal(app.tiles[0].segments[0].data.begin(), app.tiles[0].segments[0].data.end(),
                         image->begin()));
}

// What a tile's one compute step varies in: the address of its output and
// single input, and an optional argument, which lengthens its code by a word.
struct ProbeVariant {
  std::uint32_t address = 0x4C000;
  std::optional<std::uint32_t> argument;
};

// Takes a plain function pointer, so the variants must be lambdas without captures. The test calls
// the same function again for its expected code, which therefore must depend on the tile number
// alone.
std::vector<TileProgram> varied_programs(ProbeVariant (*variant)(std::uint16_t)) {
  std::vector<TileProgram> programs = probe_programs();
  for (TileProgram& program : programs) {
    const ProbeVariant v = variant(program.tile);
    // std::get throws if the step is of another type; it holds here because probe_programs gives
    // each tile exactly one ComputeStep.
    auto& step = std::get<ComputeStep>(program.steps[0]);
    step.output_address = TileAddress::absolute(v.address);
    step.input_addresses = {TileAddress::absolute(v.address)};
    if (v.argument) step.arguments = {*v.argument};
  }
  return programs;
}

// Consecutive tiles with equal steps may share one emission; every tile must
// still carry exactly the code of its own program, and the debug map its
// length, whether its neighbours' programs equal its own or not.
TEST_F(PackageBuild, EveryTileCarriesTheCodeOfItsOwnProgram) {
  // Each case is a different pattern of equal and differing neighbours, aimed at the places where
  // a shared emission could be reused for the wrong tile.
  struct Case {
    const char* name;
    ProbeVariant (*variant)(std::uint16_t);
  };
  const Case cases[] = {
      {"runs of equal programs between differing ones",
       [](std::uint16_t tile) {
         // The address changes every third tile and each seventh tile has an argument. Tile 7 gets
         // 0x4C000 + 4 * 2 = 0x4C008 and argument 7, tile 8 the same address and no argument, so
         // both content and length change inside a run.
         return ProbeVariant{0x4C000 + 4 * ((tile / 3u) % 5u),
                             tile % 7 == 0 ? std::optional<std::uint32_t>(tile) : std::nullopt};
       }},
      {"every program differs from its neighbours",
       [](std::uint16_t tile) {
         // The argument is the tile number itself, so no two programs are equal and nothing can be
         // shared.
         return ProbeVariant{0x4C000 + 4 * (tile % 2u), tile};
       }},
      {"one differing program among equal ones",
       [](std::uint16_t tile) {
         // Tiles 699 and 701 have equal programs around the odd one, so tile 701 must not inherit
         // the longer code of tile 700.
         return ProbeVariant{0x4C000, tile == 700 ? std::optional<std::uint32_t>(7) : std::nullopt};
       }},
      {"a program equal to the one before the tile before it",
       [](std::uint16_t tile) {
         // Tiles 0 and 2 are equal and tile 1 differs: tile 2 must get neither tile 1's code nor a
         // mistaken match with its direct neighbour.
         return ProbeVariant{tile == 1 ? 0x4C004u : 0x4C000u, {}};
       }},
  };
  const auto topology = ipu_exchange::Topology::c600();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto built = build(varied_programs(c.variant));
    ASSERT_TRUE(built) << support::report(built.error());
    ASSERT_EQ(built->tiles.size(), kTiles);
    const std::uint32_t complete = symbol_address(*built, "korvane_static_complete");
    const std::uint32_t breakcheck = symbol_address(*built, "korvane_static_breakcheck");
    // Read from physical tile 0 and expected of each tile: the start of the code block is common
    // even where the code lengths differ.
    const std::uint32_t code_address =
        built->tiles[0].segments[built->tiles[0].segments.size() - 2].address;
    for (std::uint16_t logical = 0; logical < kTiles; ++logical) {
      SCOPED_TRACE(logical);
      const ProbeVariant v = c.variant(logical);
      // Assembles the expected code independently of the generator: output address into $m2, input
      // address into $m3, an optional argument into $m4, then the call and the jump to completion.
      std::vector<std::uint32_t> words{*ipu_exchange::encode_setzi_m(2, v.address),
                                       *ipu_exchange::encode_setzi_m(3, v.address)};
      if (v.argument) words.push_back(*ipu_exchange::encode_setzi_m(4, *v.argument));
      words.insert(words.end(),
                   {*ipu_exchange::encode_call_m_immediate(10, breakcheck),
                    *ipu_exchange::encode_setzi_m(0, complete), *ipu_exchange::encode_br_m(0)});
      std::vector<std::uint8_t> expected;
      for (const std::uint32_t word : words) support::append_le32(expected, word);
      // 20 bytes without an argument and 24 with one. The debug region must show this length, not
      // that of the longest program.
      const auto expected_size = static_cast<std::uint32_t>(expected.size());

      const PhysicalTile physical = *topology.physical(LogicalTile{logical});
      // Programs are numbered logically but the package's tiles lie in physical order, so the
      // number is translated before the lookup.
      const auto& segments = built->tiles.at(physical.number()).segments;
      EXPECT_EQ(segments[segments.size() - 2],
                (ipu_package::Segment{code_address, expected_size, expected, 5}));
      // The search matches on tile, address, size and name together, so a region with a
      // neighbour's length does not count.
      EXPECT_NE(std::find(built->debug_regions.begin(), built->debug_regions.end(),
                          ipu_package::DebugRegion{physical, code_address, expected_size,
                                                   "generated tile program"}),
                built->debug_regions.end());
    }
  }
}

// Needs no SDK: these checks come before anything is compiled.
TEST(PackageBuildChecks, ProgramListMustCoverTheTopologyAndDataItsTiles) {
  // A toolchain that cannot run shows that nothing is compiled first.
  const auto nowhere = ipu_elf::Toolchain::from_sdk("/nonexistent/sdk");
  // Three ways to break the coverage rule: right length but wrong order, one tile short, and one
  // tile too many. They share one message.
  std::vector<TileProgram> swapped = probe_programs();
  std::swap(swapped[3], swapped[4]);
  std::vector<TileProgram> missing = probe_programs();
  missing.pop_back();
  std::vector<TileProgram> extra = probe_programs();
  extra.push_back(TileProgram{1472, {}});
  for (const auto* programs : {&swapped, &missing, &extra}) {
    const auto built = build_tile_program_package(*programs, {}, nowhere, kRuntimeSource);
    ASSERT_FALSE(built);
    EXPECT_EQ(
        support::report(built.error()),
        "invalid package build: finalized tile programs must cover every C600 logical tile in order");
  }
  // The first entry names tile 1472, one past the last; the second has a valid tile but no bytes.
  const std::vector<TileProgramData> bad_data[] = {{{1472, 0x60000, {1}}}, {{0, 0x60000, {}}}};
  for (const auto& data : bad_data) {
    const auto built = build_tile_program_package(probe_programs(), data, nowhere, kRuntimeSource);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().display(),
              "invalid package build: tile-program data has an invalid tile or empty payload");
  }
}

// The two ranges, 0x60000..0x60020 and 0x60010..0x60030, overlap in address but belong to
// different tiles. The shared memory map must accept them as one range, and each tile must still
// receive only its own bytes at its own address.
TEST_F(PackageBuild, DataOfTwoTilesMergesIntoOneReservationAndLandsOnTheirTiles) {
  const std::vector<TileProgramData> data{{3, 0x60000, std::vector<std::uint8_t>(0x20, 3)},
                                          {5, 0x60010, std::vector<std::uint8_t>(0x20, 5)}};
  const auto built = build(probe_programs(), data);
  ASSERT_TRUE(built) << support::report(built.error());
  const auto topology = ipu_exchange::Topology::c600();
  for (const auto& entry : data) {
    const auto& tile = built->tiles.at(topology.physical(LogicalTile{entry.tile})->number());
    // Finds the first segment that starts in the window from 0x60000 up to 0x61000. Host segments
    // come before the code in build_tile's order, so generated code in that window would not be
    // found first.
    const auto host = std::find_if(tile.segments.begin(), tile.segments.end(), [](const auto& s) {
      return s.address >= 0x60000 && s.address < 0x61000;
    });
    ASSERT_NE(host, tile.segments.end());
    EXPECT_EQ(*host, (ipu_package::Segment{entry.address, 0x20, entry.data, 3}));
  }
}

// Both failures arise once the runtime is compiled. The exact report text is compared, so a change
// to a message or to the chain of causes shows up here.
TEST_F(PackageBuild, FailuresAfterTheCompileReachTheReportThroughTheirCauses) {
  std::vector<TileProgram> rejected = probe_programs();
  auto& step = std::get<ComputeStep>(rejected[7].steps[0]);
  // No repeat encloses this step, so the pointer does not exist. One bad program, on tile 7, must
  // fail the build of all 1472.
  step.input_addresses = {TileAddress::repeat_pointer(0, 0)};

  struct Case {
    const char* name;
    std::vector<TileProgram> programs;
    std::vector<TileProgramData> data;
    const char* report;
  };
  // An invalid package build carries only a string and so reports no causes. A code generation
  // error holds a source error, whose text appears after the prefix and again under the causes.
  const Case cases[] = {
      {"data over the runtime state",
       probe_programs(),
       {{0, 0x58000, {1, 2, 3, 4}}},
       "invalid package build: tile-memory region tile-program data at 0x58000..0x58004 overlaps another allocation"},
      {"a program that code generation rejects",
       rejected,
       {},
       "code generation failed: invalid tile program: compute address refers to an unavailable repeat pointer\n\n"
       "Caused by:\n    invalid tile program: compute address refers to an unavailable repeat pointer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto built = build(c.programs, c.data);
    ASSERT_FALSE(built);
    EXPECT_EQ(support::report(built.error()), c.report);
  }
}

// A runtime whose link fails at a relocation: the report keeps the linker's
// message and ends with the relocation, named in the compiled object file.
TEST_F(PackageBuild, ARuntimeLinkFailureNamesTheRelocation) {
  auto source = support::read_file(kRuntimeSource, support::input_limit);
  ASSERT_TRUE(source) << support::report(source.error());
  std::string text(source->begin(), source->end());
  // Tile 0's seed is 8, so the value below it is negative.
  const std::string seed = "setzi $m2, korvane_static_prng_seed - 8";
  // The replacement depends on this exact text in the runtime source; if the instruction is
  // rewritten there, the next assertion fails rather than letting an unchanged runtime link.
  const auto at = text.find(seed);
  ASSERT_NE(at, std::string::npos);
  // Tile 0's seed is (0 + 1) * 8 = 8: the original operand gives 8 - 8 = 0, which still encodes,
  // and the changed one 8 - 16 = -8, which the relocation cannot hold.
  text.replace(at, seed.size(), "setzi $m2, korvane_static_prng_seed - 16");
  const fs::path runtime = fs::temp_directory_path() / "breakcheck-package-build-bad-runtime.S";
  ASSERT_TRUE(support::write_file(runtime, std::vector<std::uint8_t>(text.begin(), text.end())));

  const auto built = build_tile_program_package(probe_programs(), {}, toolchain(), runtime);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind(), PackageBuildError::Kind::Elf);
  const std::string report = support::report(built.error());
  // A pattern rather than fixed text, because the object's directory and the offset of the
  // instruction vary with the cache and the runtime source; the rest must match literally.
  const std::regex expected(
      "ELF processing failed: link error: negative relocation value\n\n"
      "Caused by:\n    0: link error: negative relocation value\n"
      "    1: /.+/kernel\\.o:\\(\\.text\\.korvane_static_start\\+0x[0-9a-f]+\\): "
      "relocation R_IPU_ABS20 against `korvane_static_prng_seed`");
  EXPECT_TRUE(std::regex_match(report, expected)) << report;
  fs::remove(runtime);
}

// The kind is Elf although the root cause is I/O, because the failure comes up through the ELF
// stage. The last cause names the path, which the system's message leaves out.
TEST_F(PackageBuild, AMissingRuntimeSourceIsAnElfIoError) {
  const auto built =
      build_tile_program_package(probe_programs(), {}, toolchain(), "device/no_such_runtime.S");
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind(), PackageBuildError::Kind::Elf);
  EXPECT_EQ(support::report(built.error()),
            "ELF processing failed: I/O error: No such file or directory (os error 2)\n\n"
            "Caused by:\n    0: I/O error: No such file or directory (os error 2)\n"
            "    1: No such file or directory (os error 2)\n"
            "    2: runtime source device/no_such_runtime.S");
}

}  // namespace
