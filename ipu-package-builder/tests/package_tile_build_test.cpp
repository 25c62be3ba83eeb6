/*
 * Builds complete tile images from a generated program and the fixture runtime, and checks every
 * segment and its position. A sizing link for logical tile 0 fixes the runtime's layout, then each
 * tile links again with its own externals and must reproduce that layout. The resulting order is
 * entry stub, runtime segments, exchange rows, host segments, code and runtime state. A second
 * fixture forces the runtime into two regions to show that the order holds there too.
 */
#include <gtest/gtest.h>

#include "ipu_package_builder/package.hpp"
#include "package_fixtures.hpp"

namespace {

using namespace ipu_codegen;
using ipu_package::Segment;
using support::LogicalTile;
using support::PhysicalTile;

constexpr std::uint32_t kCode = 0x60000;

// A context over the test runtime, with the layout of its sizing link.
class TileBuild : public ::testing::Test {
 protected:
  // The sizing link uses program address 0, while the tiles are built with kCode. That works
  // because externals change the words stored in the runtime but not the size or place of its
  // sections.
  explicit TileBuild(package_test::RuntimeShape shape = {})
      : objects_{package_test::runtime_object(shape)},
        prepared_(*ipu_elf::PreparedObjects::prepare(objects_)),
        relink_(runtime_relink_template(prepared_, *runtime_symbols(LogicalTile{0}, 0, 0), plan_,
                                        retained_)),
        sizing_(
            *link_runtime(prepared_, *runtime_symbols(LogicalTile{0}, 0, 0), plan_, retained_)) {}

  // The context draws on the fixture's members, and its last entry is the layout that every tile
  // link is compared with.
  TileBuildContext context() const {
    return TileBuildContext{objects_,  prepared_, relink_, plan_,
                            retained_, kCode,     0,       sizing_.segments};
  }

  // Members are initialised in the order declared here, not in the order of the constructor's
  // list. The relink template and the sizing link read the objects, the plan and the retained
  // names, so they must stay below them.
  std::vector<std::vector<std::uint8_t>> objects_;
  ipu_elf::PreparedObjects prepared_;
  KernelBuildPlan plan_;
  std::vector<std::string> retained_{"korvane_static_breakcheck", "korvane_static_complete",
                                     "korvane_static_worker_barrier"};
  ipu_elf::RelinkTemplate relink_;
  ipu_elf::LinkedImage sizing_;
};

GeneratedProgram program_of(std::vector<std::uint8_t> code,
                            std::vector<PlacedExchangeRow> rows = {}) {
  return GeneratedProgram{std::move(code), std::move(rows)};
}

TEST_F(TileBuild, FixedSegmentsAroundTheLinkedRuntime) {
  const std::vector<std::uint8_t> code(20, 0xC0);
  // The physical and logical tiles differ on purpose: the physical one labels the image, the
  // logical one determines the linked externals.
  const auto image = build_tile(PhysicalTile{64}, LogicalTile{2}, program_of(code), {}, context());
  ASSERT_TRUE(image) << image.error().display();
  EXPECT_EQ(image->physical_tile, PhysicalTile{64});
  EXPECT_EQ(image->entry_point, 0x4C010u);
  EXPECT_EQ(image->command_address, 0u);
  EXPECT_EQ(image->diagnostic_address, 0x58000u);

  // The runtime of this fixture is one segment (all its kept sections are contiguous).
  ASSERT_EQ(sizing_.segments.size(), 1u);
  const auto& runtime = sizing_.segments[0];
  ASSERT_EQ(image->segments.size(), 4u);
  // The stub sets $m0 to the entry at 0x4c100 and branches through it.
  EXPECT_EQ(image->segments[0],
            (Segment{0x4C010, 8, {0x00, 0xC1, 0x04, 0x19, 0x00, 0x00, 0x00, 0x43}, 5}));
  // The eight-byte stub at 0x4C010 ends at 0x4C018, exactly where the runtime starts.
  EXPECT_EQ(image->segments[1].address, runtime.address);
  EXPECT_EQ(image->segments[1].memory_size, runtime.size);
  EXPECT_EQ(image->segments[1].flags, 5u);
  // This tile's own externals, not the sizing link's: logical tile 2, the code address.
  EXPECT_EQ(package_test::start_words(image->segments[1].data, package_test::kStartOffset),
            (std::vector<std::uint32_t>{16, kCode, 0x58000, 24}));
  EXPECT_EQ(image->segments[2], (Segment{kCode, 20, code, 5}));
  // The segment carries four bytes of data for 1760 bytes of memory, and the rest is filled with
  // zeros when the image is reconstructed.
  EXPECT_EQ(image->segments[3], (Segment{0x58000, 1760, {0, 0, 0, 0}, 3}));

  // Reconstructed, the runtime state is zero for its whole memory size.
  ipu_package::Application app;
  app.tiles = {*image};
  ASSERT_TRUE(app.validate());
  const auto bytes = app.tile_image(PhysicalTile{64});
  ASSERT_TRUE(bytes);
  // The reconstructed bytes start at the lowest segment, the stub at 0x4C010, so an address
  // becomes an index by subtracting that base.
  const std::size_t state = 0x58000 - 0x4C010;
  EXPECT_TRUE(std::all_of(bytes->begin() + state, bytes->begin() + state + 1760,
                          [](auto b) { return b == 0; }));
}

TEST_F(TileBuild, ExchangeRowsInAddressOrderThenHostSegments) {
  // The rows are given in descending order, so the expected order can come only from sorting by
  // address.
  const std::vector<PlacedExchangeRow> rows{{0x61000, {0x43A00000}}, {0x60800, {1, 2}}};
  const std::vector<Segment> host{Segment{0x62000, 3, {7, 8, 9}, 3}};
  const auto image =
      build_tile(PhysicalTile{0}, LogicalTile{0}, program_of({1, 2, 3, 4}, rows), host, context());
  ASSERT_TRUE(image) << image.error().display();
  ASSERT_EQ(image->segments.size(), 7u);
  // Row words are stored with the low byte first, two words making eight bytes.
  EXPECT_EQ(image->segments[2], (Segment{0x60800, 8, {1, 0, 0, 0, 2, 0, 0, 0}, 5}));
  EXPECT_EQ(image->segments[3], (Segment{0x61000, 4, {0x00, 0x00, 0xA0, 0x43}, 5}));
  // The host segment passes through unchanged, and its odd size of three bytes is not padded.
  EXPECT_EQ(image->segments[4], host[0]);
  EXPECT_EQ(image->segments[5].address, kCode);
}

TEST_F(TileBuild, Failures) {
  struct Case {
    const char* name;
    GeneratedProgram generated;
    LogicalTile logical_tile;
    const char* expected;
  };
  // Two rows at one address are rejected even when their words are equal. In the second case
  // 0x20000000 x 8 does not fit in 32 bits, so the build stops before linking.
  const Case cases[] = {
      {"two rows at one address", program_of({1, 2, 3, 4}, {{0x61000, {1}}, {0x61000, {1}}}),
       LogicalTile{0}, "invalid package build: duplicate exchange-row address in one tile program"},
      {"externals overflow", program_of({1, 2, 3, 4}), LogicalTile{0x20000000},
       "invalid package build: tile index overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = build_tile(PhysicalTile{0}, c.logical_tile, c.generated, {}, context());
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().display(), c.expected);
  }
}

TEST_F(TileBuild, ALayoutThatDiffersFromTheSizingLinkIsAnError) {
  std::vector<ipu_elf::LinkedSegment> moved = sizing_.segments;
  // Moving one segment by four bytes is enough for a mismatch, although its size stays the same.
  // The message names physical tile 9, not logical tile 3.
  moved[0].address += 4;
  TileBuildContext shifted = context();
  shifted.runtime_layout = moved;
  const auto image =
      build_tile(PhysicalTile{9}, LogicalTile{3}, program_of({1, 2, 3, 4}), {}, shifted);
  ASSERT_FALSE(image);
  EXPECT_EQ(
      image.error().display(),
      "invalid package build: runtime link of tile 9 does not reproduce the sizing link's layout");

  TileBuildContext none = context();
  // An empty layout is a mismatch too and does not switch the comparison off.
  none.runtime_layout = {};
  EXPECT_FALSE(build_tile(PhysicalTile{9}, LogicalTile{3}, program_of({1, 2, 3, 4}), {}, none));
}

// The first region, 0x4C018..0x50000, holds 0x3FE8 bytes, and the start section alone takes 0xF8
// of them. That leaves 0x3EF0, less than the 0x3F00 asked for here.
class TileBuildTwoRegions : public TileBuild {
 protected:
  // Too big for what is left of the first region: it moves to 0x5c000.
  TileBuildTwoRegions() : TileBuild({.high_bytes = 0x3F00}) {}
};

TEST_F(TileBuildTwoRegions, EveryRuntimeSegmentInLinkerOrder) {
  ASSERT_EQ(sizing_.segments.size(), 2u);
  EXPECT_EQ(sizing_.segments[1].address, 0x5C000u);
  const auto image =
      build_tile(PhysicalTile{1}, LogicalTile{1}, program_of({1, 2, 3, 4}), {}, context());
  ASSERT_TRUE(image) << image.error().display();
  // The stub, the code and the runtime state are joined by two runtime segments, which makes five.
  ASSERT_EQ(image->segments.size(), 5u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(image->segments[1 + i].address, sizing_.segments[i].address);
    EXPECT_EQ(image->segments[1 + i].memory_size, sizing_.segments[i].size);
    // Runtime segments carry all their bytes as data, unlike the runtime state, so the data size
    // equals the memory size.
    EXPECT_EQ(image->segments[1 + i].data.size(), sizing_.segments[i].size);
  }
}

}  // namespace
