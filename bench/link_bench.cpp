// The tile linker on a runtime-like object: the package builder links the
// static runtime once per tile (1473 links a run) with that tile's externals.
// BM_LinkOneShot parses and classifies the object on every link, as
// link(objects, options) must; BM_LinkPrepared links PreparedObjects made
// once, as the package builder does; BM_LinkRatio interleaves the two link
// by link; BM_LinkImageFloor copies a finished image, the bytes any link
// must write. Run from the repository root:
//   build/bin/breakcheck_bench --benchmark_filter='BM_Link' --benchmark_repetitions=9
//     --benchmark_report_aggregates_only=true
// The object is device/static_runtime.S compiled by the build tree's popc
// (through the kernel cache) when both exist, otherwise a representative
// object written with the test builder; the label says which.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ipu_elf_test/object_builder.hpp"
#include "ipu_link/link.hpp"
#include "ipu_toolchain/toolchain.hpp"
#include "support/file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ipu_elf_test;

constexpr std::uint32_t kTiles = 1472;

const char* const kExternals[] = {
    "korvane_static_worker_sync_context", "korvane_static_worker_stack_base",
    "korvane_static_prng_seed",           "korvane_static_program",
    "korvane_static_completion",          "korvane_static_host_staging"};

const char* const kRoutines[] = {"korvane_static_start",          "korvane_static_complete",
                                 "korvane_static_worker_barrier", "korvane_static_breakcheck",
                                 "korvane_static_copy_u16",       "korvane_static_sample_cycle",
                                 "korvane_static_host_run",       "korvane_static_repeat_call",
                                 "korvane_static_patch_row",      "korvane_static_patch_word"};

// Ten routines of 24 to 96 bytes in their own sections, each loading every
// external it uses (type 3) and calling the next routine (type 8); a table
// of routine addresses (type 4), runtime state in .bss, and sections nothing
// reaches.
std::vector<std::uint8_t> representative_runtime() {
  ObjectBuilder b;
  std::vector<SymbolIndex> externals;
  for (const char* name : kExternals) {
    externals.push_back(b.add_symbol(TestSymbol{.name = name, .shndx = kUndef}));
  }
  std::vector<SectionIndex> sections;
  std::vector<SymbolIndex> routines;
  for (std::size_t r = 0; r < std::size(kRoutines); ++r) {
    const std::size_t words = 6 + 3 * (r % 8);
    const auto section =
        b.add_section(TestSection{.name = std::string(".text.") + kRoutines[r],
                                  .flags = kAlloc | kExecinstr,
                                  .contents = std::vector<std::uint8_t>(words * 4, 0x40),
                                  .alignment = 8});
    sections.push_back(section);
    routines.push_back(
        b.add_symbol(TestSymbol{.name = kRoutines[r], .shndx = section, .type = kFunc}));
  }
  for (std::size_t r = 0; r < sections.size(); ++r) {
    for (std::size_t e = 0; e < externals.size(); e += 1 + r % 3) {
      b.add_relocation(
          {.section = sections[r], .offset = 4 * e, .type = 3, .symbol = externals[e]});
    }
    if (r + 1 < sections.size()) {
      b.add_relocation(
          {.section = sections[r], .offset = 20, .type = 8, .symbol = routines[r + 1]});
    }
  }
  std::vector<std::uint8_t> table_words(4 * std::size(kRoutines));
  const auto table = b.add_section(TestSection{.name = ".data.korvane_static_table",
                                               .flags = kAlloc | kWrite,
                                               .contents = table_words});
  for (std::size_t r = 0; r < routines.size(); ++r) {
    b.add_relocation({.section = table, .offset = 4 * r, .type = 4, .symbol = routines[r]});
  }
  const auto table_symbol =
      b.add_symbol(TestSymbol{.name = "korvane_static_table", .shndx = table, .type = kObject});
  b.add_relocation({.section = sections[0], .offset = 16, .type = 3, .symbol = table_symbol});
  const auto state = b.add_section(TestSection{.name = ".bss.korvane_static_state",
                                               .type = kNobits,
                                               .flags = kAlloc | kWrite,
                                               .size = 256,
                                               .alignment = 16});
  b.add_symbol(TestSymbol{.name = "korvane_static_state", .shndx = state, .type = kObject});
  const auto unused =
      b.add_section(TestSection{.name = ".text.unused", .contents = std::vector<std::uint8_t>(64)});
  b.add_symbol(TestSymbol{.name = "korvane_static_unused", .shndx = unused, .type = kFunc});
  b.add_section(
      TestSection{.name = ".comment", .flags = 0, .contents = std::vector<std::uint8_t>(32, 'c')});
  return b.build();
}

struct Subject {
  std::vector<std::vector<std::uint8_t>> objects;
  std::string label;
};

// The compiled runtime when the build tree has the SDK, else the stand-in.
const Subject& subject() {
  static const Subject value = [] {
    const char* build = std::getenv("IPU_BUILD_DIR");
    const fs::path sdk = fs::path(build != nullptr ? build : "build") / "sdk";
    const fs::path source = "device/static_runtime.S";
    std::error_code ignored;
    if (fs::exists(sdk / "bin" / "popc", ignored) && fs::exists(source, ignored)) {
      const auto artifact = ipu_elf::Toolchain::from_sdk(sdk).compile(source, "static_runtime", {});
      if (artifact) {
        if (auto object = support::read_file(artifact->object, support::input_limit)) {
          return Subject{{std::move(*object)}, "device/static_runtime.S"};
        }
      }
    }
    return Subject{{representative_runtime()}, "representative runtime object"};
  }();
  return value;
}

// The package builder's runtime link for one tile.
ipu_elf::LinkOptions tile_options(std::uint32_t tile) {
  ipu_elf::LinkOptions options;
  options.image_base = 0x4C000;
  options.regions = {{0x4C018, 0x50000}, {0x5C000, 0x80000}};
  options.entry_symbol = "korvane_static_start";
  options.retained_symbols = {"korvane_static_breakcheck", "korvane_static_complete",
                              "korvane_static_worker_barrier"};
  options.externals = {{"korvane_static_worker_sync_context", tile * 8},
                       {"korvane_static_worker_stack_base", 0x580E0},
                       {"korvane_static_prng_seed", (tile + 1) * 8},
                       {"korvane_static_program", 0x60000},
                       {"korvane_static_completion", 0x58000},
                       {"korvane_static_host_staging", 0}};
  return options;
}

// Every tile's options, made before timing: both paths link with the same
// inputs, and what is timed is the link alone, not the caller building them.
const std::vector<ipu_elf::LinkOptions>& all_tile_options() {
  static const std::vector<ipu_elf::LinkOptions> value = [] {
    std::vector<ipu_elf::LinkOptions> options;
    for (std::uint32_t tile = 0; tile < kTiles; ++tile) options.push_back(tile_options(tile));
    return options;
  }();
  return value;
}

void report(benchmark::State& state, const ipu_elf::LinkedImage& image) {
  state.SetLabel(subject().label);
  state.counters["image_bytes"] = static_cast<double>(image.bytes.size());
  state.counters["symbols"] = static_cast<double>(image.symbols.size());
}

// Links tile after tile from `inputs` (the objects, or them prepared).
template <typename Inputs>
void link_every_tile(benchmark::State& state, const Inputs& inputs) {
  const auto& options = all_tile_options();
  std::uint32_t tile = 0;
  std::optional<ipu_elf::LinkedImage> last;
  for (auto _ : state) {
    auto image = ipu_elf::link(inputs, options[tile]);
    if (!image) {
      state.SkipWithError(support::report(image.error()).c_str());
      return;
    }
    benchmark::DoNotOptimize(image->bytes.data());
    if (++tile == kTiles) tile = 0;
    last = std::move(*image);
  }
  if (last) report(state, *last);
}

void BM_LinkOneShot(benchmark::State& state) { link_every_tile(state, subject().objects); }
BENCHMARK(BM_LinkOneShot)->Unit(benchmark::kMicrosecond);

void BM_LinkPrepared(benchmark::State& state) {
  const auto prepared = ipu_elf::PreparedObjects::prepare(subject().objects);
  if (!prepared) {
    state.SkipWithError(support::report(prepared.error()).c_str());
    return;
  }
  link_every_tile(state, *prepared);
}
BENCHMARK(BM_LinkPrepared)->Unit(benchmark::kMicrosecond);

// The two paths interleaved, link by link, so that a change in the machine's
// load reaches both alike: `one_shot_us` and `prepared_us` are the mean
// times per link, `ratio` how many prepared links cost one one-shot link.
void BM_LinkRatio(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  const Subject& s = subject();
  const auto prepared = ipu_elf::PreparedObjects::prepare(s.objects);
  if (!prepared) {
    state.SkipWithError(support::report(prepared.error()).c_str());
    return;
  }
  const auto& options = all_tile_options();
  clock::duration one_shot{};
  clock::duration reused{};
  std::uint32_t tile = 0;
  for (auto _ : state) {
    const auto start = clock::now();
    auto a = ipu_elf::link(s.objects, options[tile]);
    const auto middle = clock::now();
    auto b = ipu_elf::link(*prepared, options[tile]);
    const auto end = clock::now();
    if (!a || !b) {
      state.SkipWithError("link failed");
      return;
    }
    benchmark::DoNotOptimize(a->bytes.data());
    benchmark::DoNotOptimize(b->bytes.data());
    one_shot += middle - start;
    reused += end - middle;
    if (++tile == kTiles) tile = 0;
  }
  const auto us = [&](clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() /
           static_cast<double>(state.iterations());
  };
  state.counters["one_shot_us"] = us(one_shot);
  state.counters["prepared_us"] = us(reused);
  state.counters["ratio"] = us(reused) > 0 ? us(one_shot) / us(reused) : 0;
}
BENCHMARK(BM_LinkRatio)->Unit(benchmark::kMicrosecond);

// What any link must produce: the image bytes and the symbol table, copied.
void BM_LinkImageFloor(benchmark::State& state) {
  const auto image = ipu_elf::link(subject().objects, tile_options(0));
  if (!image) {
    state.SkipWithError(support::report(image.error()).c_str());
    return;
  }
  for (auto _ : state) {
    auto bytes = image->bytes;
    auto symbols = image->symbols;
    benchmark::DoNotOptimize(bytes.data());
    benchmark::DoNotOptimize(&symbols);
  }
  report(state, *image);
}
BENCHMARK(BM_LinkImageFloor)->Unit(benchmark::kMicrosecond);

}  // namespace
