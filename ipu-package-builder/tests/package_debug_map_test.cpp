/*
 * Checks how debug regions and symbols are added to an application, first from a linked runtime
 * image and then from a generated tile program. Linked segments become regions that apply to every
 * tile, and linked symbols are kept if their address lies inside a segment. Generated code and its
 * exchange rows become regions of one physical tile. Both functions add to the application they
 * are given.
 */
#include <gtest/gtest.h>

#include "ipu_package_builder/package.hpp"

namespace {

using namespace ipu_codegen;
using ipu_package::DebugRegion;
using ipu_package::DebugSymbol;
using support::PhysicalTile;

TEST(LinkedDebugMap, RegionsForEveryTileAndOnlySymbolsInsideSegments) {
  ipu_elf::LinkedImage linked;
  // The fields are address, offset and size, so the segments cover 0x5C000..0x5C020 and
  // 0x4C018..0x4C118. They are listed out of address order on purpose: regions keep the linker's
  // order, while symbols are sorted.
  linked.segments = {{0x5C000, 0x100, 0x20}, {0x4C018, 0, 0x100}};
  linked.symbols = {{"korvane_static_start", 0x4C018},
                    {"korvane_static_complete", 0x4C100},
                    {"korvane_static_late", 0x5C01C},
                    {"korvane_static_end", 0x5C020},          // one past the last byte
                    {"korvane_static_completion", 0x58000}};  // an external
  ipu_package::Application app;
  app.debug_symbols = {{"earlier", 0x4C080}};
  ASSERT_TRUE(add_linked_debug_map(app, linked));
  EXPECT_EQ(
      app.debug_regions,
      (std::vector<DebugRegion>{{ipu_package::kEveryTile, 0x5C000, 0x20, "linked executable"},
                                {ipu_package::kEveryTile, 0x4C018, 0x100, "linked executable"}}));
  // The whole list is sorted by address, earlier entries included.
  EXPECT_EQ(app.debug_symbols, (std::vector<DebugSymbol>{{"korvane_static_start", 0x4C018},
                                                         {"earlier", 0x4C080},
                                                         {"korvane_static_complete", 0x4C100},
                                                         {"korvane_static_late", 0x5C01C}}));
}

TEST(LinkedDebugMap, SegmentEndIsCappedInsteadOfWrapping) {
  ipu_elf::LinkedImage linked;
  // The end is exactly 2^32, which would wrap to 0 in 32 bits and make the segment look empty.
  // With a capped end, the symbol at 0xFFFFFFF0 is still found inside.
  linked.segments = {{0xFFFFFF00, 0, 0x100}};
  linked.symbols = {{"top", 0xFFFFFFF0}, {"low", 0x10}};
  ipu_package::Application app;
  ASSERT_TRUE(add_linked_debug_map(app, linked));
  EXPECT_EQ(app.debug_symbols, (std::vector<DebugSymbol>{{"top", 0xFFFFFFF0}}));
}

TEST(GeneratedDebugMap, CodeAndNonEmptyRows) {
  ipu_package::Application app;
  const GeneratedProgram generated{std::vector<std::uint8_t>(20, 1),
                                   {{0x60000, {1, 2, 3}}, {0x61000, {}}}};
  // Region sizes are in bytes, so the three-word row gives 12. The row at 0x61000 has no words and
  // gets no region.
  ASSERT_TRUE(add_generated_debug_map(app, PhysicalTile{66}, 0x64000, generated));
  EXPECT_EQ(app.debug_regions,
            (std::vector<DebugRegion>{{PhysicalTile{66}, 0x64000, 20, "generated tile program"},
                                      {PhysicalTile{66}, 0x60000, 12, "exchange row"}}));

  ipu_package::Application empty;
  // A program without code or rows succeeds and adds nothing, so no zero-length region appears.
  ASSERT_TRUE(add_generated_debug_map(empty, PhysicalTile{66}, 0x64000, GeneratedProgram{}));
  EXPECT_TRUE(empty.debug_regions.empty());
}

}  // namespace
