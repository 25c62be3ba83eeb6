/*
 * Follows the runtime link from its inputs to the reserved memory. Per-tile external values and
 * the link options are checked first, then a real link of the fixture object, whose start routine
 * exposes the values it was linked with. The last tests take linked images made by hand and check
 * how their end is found and how their segments are reserved. Failures must keep the right kind,
 * since linker errors are wrapped while range errors belong to the package builder.
 */
#include <gtest/gtest.h>

#include "ipu_package_builder/package.hpp"
#include "package_fixtures.hpp"

namespace {

using namespace ipu_codegen;
using support::LogicalTile;
using support::PhysicalTile;

const std::vector<std::string> kRetained{"korvane_static_breakcheck", "korvane_static_complete",
                                         "korvane_static_worker_barrier"};

// The sync context is the logical tile times 8 and the seed is 8 more. For tile 1471 that gives
// 11768 and 11776.
TEST(RuntimeSymbols, GivesTheSixPerTileValues) {
  const auto externals = runtime_symbols(LogicalTile{1471}, 0x60000, 0);
  ASSERT_TRUE(externals);
  EXPECT_EQ(*externals, (RuntimeExternals{
                            {"korvane_static_completion", 0x58000},
                            {"korvane_static_host_staging", 0},
                            {"korvane_static_prng_seed", 11776},
                            {"korvane_static_program", 0x60000},
                            {"korvane_static_worker_stack_base", 0x580E0},
                            {"korvane_static_worker_sync_context", 11768},
                        }));
  // The sizing link differs from logical tile 0's link only in the program address.
  auto sizing = *runtime_symbols(LogicalTile{0}, 0, 0);
  auto tile0 = *runtime_symbols(LogicalTile{0}, 0x60000, 0);
  EXPECT_EQ(tile0["korvane_static_program"], 0x60000u);
  // Once the program address is cleared, the remaining values must match, so a sizing link made
  // before the code address is known differs in that one value.
  tile0["korvane_static_program"] = 0;
  EXPECT_EQ(sizing, tile0);
}

TEST(RuntimeSymbols, Overflows) {
  struct Case {
    LogicalTile tile;
    const char* expected;
  };
  // Each product must fit in 32 bits. 0x20000000 x 8 is exactly 2^32 and fails at once. 0x1FFFFFFF
  // x 8 is 0xFFFFFFF8, which fits, but adding 8 for the seed overflows.
  const Case cases[] = {
      {LogicalTile{0x20000000}, "invalid package build: tile index overflow"},
      {LogicalTile{0xFFFFFFFF},
       "invalid package build: tile index overflow"},  // tile x 8 is checked first
      {LogicalTile{0x1FFFFFFF}, "invalid package build: PRNG seed overflow"},
  };
  for (const Case& c : cases) {
    const auto externals = runtime_symbols(c.tile, 0, 0);
    ASSERT_FALSE(externals);
    EXPECT_EQ(externals.error().display(), c.expected);
  }
}

TEST(RuntimeLink, OptionsCarryRegionsEntryAndRetainedRoots) {
  KernelBuildPlan plan;
  plan.compilations.push_back(KernelCompilation{"", "k", {}, {"kernel_a", "kernel_b"}});
  const auto options = runtime_link_options({{"x", 1}}, plan, kRetained);
  EXPECT_EQ(options.image_base, 0x4C000u);
  // The gap between the regions, 0x50000..0x5C000, is where the shared layout puts the host
  // exchange aperture and the runtime state, so the linker must not place sections there.
  EXPECT_EQ(options.regions,
            (std::vector<ipu_elf::Region>{{0x4C018, 0x50000}, {0x5C000, 0x80000}}));
  EXPECT_EQ(options.entry_symbol, "korvane_static_start");
  // Kernel symbols from the plan follow the runtime's own roots, so that the linker keeps kernels
  // as well. An empty plan leaves just the given roots.
  EXPECT_EQ(options.retained_symbols,
            (std::vector<std::string>{"korvane_static_breakcheck", "korvane_static_complete",
                                      "korvane_static_worker_barrier", "kernel_a", "kernel_b"}));
  EXPECT_EQ(options.externals, (RuntimeExternals{{"x", 1}}));
  EXPECT_EQ(runtime_link_options({}, KernelBuildPlan{}, kRetained).retained_symbols, kRetained);
}

TEST(RuntimeLink, KeepsTheRetainedRoutinesAndResolvesTheExternals) {
  const std::vector<std::vector<std::uint8_t>> objects{package_test::runtime_object()};
  const auto linked = link_runtime(objects, *runtime_symbols(LogicalTile{5}, 0x60000, 0),
                                   KernelBuildPlan{}, kRetained);
  ASSERT_TRUE(linked) << linked.error().display();
  // The first section is placed at 0x4C018 and the start routine lies 0xE8 into it, which gives
  // 0x4C100.
  EXPECT_EQ(linked->entry, 0x4C100u);
  EXPECT_TRUE(linked->symbols.contains("korvane_static_breakcheck"));
  // Nothing refers to this routine and it is not in the retained list, so the linker drops its
  // section.
  EXPECT_FALSE(linked->symbols.contains("korvane_static_unused"));
  // The words are sync context, program, completion and seed. For logical tile 5 the first is 5 x
  // 8 = 40 and the last is 48.
  EXPECT_EQ(package_test::start_words(linked->bytes, package_test::kStartOffset),
            (std::vector<std::uint32_t>{40, 0x60000, 0x58000, 48}));

  // The prepared path gives the same image.
  const auto prepared = ipu_elf::PreparedObjects::prepare(objects);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(link_runtime(*prepared, *runtime_symbols(LogicalTile{5}, 0x60000, 0), KernelBuildPlan{},
                         kRetained),
            *linked);
}

TEST(RuntimeLink, LinkerFailuresAreElfErrors) {
  // The object lacks the breakcheck routine while kRetained still asks for it, which makes the
  // link itself fail.
  const std::vector<std::vector<std::uint8_t>> objects{
      package_test::runtime_object({.with_breakcheck = false})};
  const auto linked =
      link_runtime(objects, *runtime_symbols(LogicalTile{0}, 0, 0), KernelBuildPlan{}, kRetained);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), PackageBuildError::Kind::Elf);
  EXPECT_EQ(linked.error().display(),
            "ELF processing failed: link error: missing retained symbol korvane_static_breakcheck");
}

ipu_elf::LinkedImage image_with(std::vector<ipu_elf::LinkedSegment> segments) {
  ipu_elf::LinkedImage image;
  image.segments = std::move(segments);
  return image;
}

// The largest end wins wherever its segment stands in the list, here 0x5C000 + 0x20. A segment
// whose end does not fit in 32 bits is not counted, so an image with no other segment gives the
// same error as an empty one.
TEST(LinkedEnd, IsTheLargestSegmentEnd) {
  EXPECT_EQ(linked_end(image_with({{0x4C018, 0, 0x100}, {0x5C000, 0x100, 0x20}})), 0x5C020u);
  EXPECT_EQ(linked_end(image_with({{0x5C000, 0, 0x20}, {0x4C018, 0x20, 0x100}})), 0x5C020u);
  for (const auto& image : {image_with({}), image_with({{0xFFFFFFF0, 0, 0x20}})}) {
    const auto end = linked_end(image);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().display(), "invalid package build: linked runtime has no valid segments");
  }
}

TEST(ReserveLinkedImage, ReservesEverySegmentUnderTheName) {
  memory::TileMemoryMap map;
  ASSERT_TRUE(reserve_linked_image(map, image_with({{0x4C018, 0, 0x100}, {0x5C000, 0x100, 0x20}}),
                                   "linked runtime"));
  ASSERT_EQ(map.allocations().size(), 2u);
  EXPECT_EQ(map.allocations()[1].name, "linked runtime");
  EXPECT_EQ(map.allocations()[1].reserved, (memory::AddressRange{0x5C000, 0x5C020}));

  struct Case {
    ipu_elf::LinkedImage image;
    const char* expected;
  };
  // These run against the map filled above, so the first case hits the reserved 0x4C018..0x4C118.
  // The second has a size that fits but an end past 32 bits. The third has a size of 2^32, which
  // already fails the conversion to 32 bits and therefore reports a different kind of error.
  const Case cases[] = {
      {image_with({{0x4C100, 0, 0x10}}),
       "invalid package build: tile-memory region linked runtime at 0x4c100..0x4c110 overlaps another allocation"},
      {image_with({{0xFFFFFFF0, 0, 0x20}}),
       "invalid package build: linked runtime segment range overflow"},
      {image_with({{0x60000, 0, std::size_t{1} << 32}}),
       "integer conversion failed: out of range integral type conversion attempted"},
  };
  for (const Case& c : cases) {
    const auto reserved = reserve_linked_image(map, c.image, "linked runtime");
    ASSERT_FALSE(reserved);
    EXPECT_EQ(reserved.error().display(), c.expected);
  }
}

}  // namespace
