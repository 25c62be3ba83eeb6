/*
 * Builds small applications in memory and checks the bytes, the trace event and the errors that
 * image reconstruction gives for them. Segments are written as address, memory size, data and
 * flags, and expected images are indexed from the lowest segment address. Between them the cases
 * reach both ways of filling the image: the single ascending pass, and the zeroed image with
 * segments copied in list order. Several applications would not pass validation on purpose, so
 * validate() is called only where a valid layout is part of the claim.
 */
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "ipu_package/application.hpp"
#include "support/c600.hpp"
#include "support/log.hpp"

namespace {

using namespace ipu_package;

// Consecutive values from `first`, so a shifted or truncated copy shows up as a mismatch; values
// past 255 would wrap to 0.
std::vector<std::uint8_t> bytes(std::size_t count, std::uint8_t first) {
  std::vector<std::uint8_t> out(count);
  std::iota(out.begin(), out.end(), first);
  return out;
}

// Reconstruction reads only the tile number and the segments, so the three fixed words between
// them do not affect any expected image.
Application one_tile(std::uint32_t physical_tile, std::vector<Segment> segments) {
  Application app;
  app.tiles = {TileImage{PhysicalTile{physical_tile}, 0x4C010, 0, 0x58000, std::move(segments)}};
  return app;
}

TEST(TileImage, SegmentsLandAtTheirOffsetsWithZeroGaps) {
  const Application app =
      one_tile(3, {Segment{0x4C010, 8, bytes(8, 1), 5}, Segment{0x4C100, 32, bytes(16, 100), 3}});
  ASSERT_TRUE(app.validate());
  // The event is recorded during reconstruction, so the capture has to exist before the call.
  support::log::Capture capture;
  const auto image = app.tile_image(PhysicalTile{3});
  ASSERT_TRUE(image) << image.error().display();
  // The end of the second segment less the base: 0x4C100 + 32 - 0x4C010 = 272. Its last 16 bytes
  // have no data and stay zero.
  ASSERT_EQ(image->size(), 272u);
  std::vector<std::uint8_t> expected(272, 0);
  std::copy_n(bytes(8, 1).begin(), 8, expected.begin());
  // The second segment starts 0x4C100 - 0x4C010 = 240 bytes into the image.
  std::copy_n(bytes(16, 100).begin(), 16, expected.begin() + 240);
  EXPECT_EQ(*image, expected);

  const auto events = capture.with_message("reconstructing tile image");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, support::log::Level::Trace);
  EXPECT_EQ(events[0].fields, (std::vector<support::log::Field>{{"physical_tile", "3"},
                                                                {"load_base", "0x4c010"},
                                                                {"image_bytes", "272"}}));
}

// The empty segment moves the base down to 0x4C000, so the four data bytes land at offset 16 and
// the image is 20 bytes long.
TEST(TileImage, ZeroSizeSegmentLowersTheBaseWithoutBytes) {
  const Application app =
      one_tile(0, {Segment{0x4C010, 4, {1, 2, 3, 4}, 5}, Segment{0x4C000, 0, {}, 3}});
  support::log::Capture capture;
  const auto image = app.tile_image(PhysicalTile{0});
  ASSERT_TRUE(image);
  EXPECT_EQ(*image, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                               0, 0, 0, 0, 0, 0, 1, 2, 3, 4}));
  EXPECT_EQ(*capture.events().at(0).field("load_base"), "0x4c000");
}

TEST(TileImage, MemoryBeyondDataOnlyExtendsWithZeros) {
  const Application app = one_tile(0, {Segment{0x4C010, 4, {9}, 5}});
  // Comparing the result directly with a vector also fails if an error came back, so no separate
  // success check is needed.
  EXPECT_EQ(app.tile_image(PhysicalTile{0}), (std::vector<std::uint8_t>{9, 0, 0, 0}));
}

TEST(TileImage, LaterSegmentWinsWhereSegmentsOverlap) {
  // Not a validated application: the rule still defines the result.
  const Application app =
      one_tile(0, {Segment{0x4C010, 4, {1, 1, 1, 1}, 5}, Segment{0x4C012, 2, {2, 2}, 5}});
  // The second segment's offset 2 lies below the 4 bytes already written, which forces the
  // in-order copy.
  EXPECT_EQ(app.tile_image(PhysicalTile{0}), (std::vector<std::uint8_t>{1, 1, 2, 2}));
}

TEST(TileImage, ListOrderDoesNotChangeTheImage) {
  // Data may also fall into an earlier segment's zero tail.
  const std::vector<std::uint8_t> expected{1, 2, 0, 0, 7, 8, 0, 0, 0, 0, 5, 6};
  const Segment low{0x4C010, 8, {1, 2}, 5};
  const Segment mid{0x4C014, 2, {7, 8}, 5};
  const Segment high{0x4C01A, 2, {5, 6}, 3};
  const Segment empty{0x4C016, 0, {}, 3};
  // Only the first order completes the ascending pass; in the others a segment's offset falls
  // below the bytes already written. The empty segment is skipped in both.
  for (const auto& segments : std::vector<std::vector<Segment>>{{low, mid, empty, high},
                                                                {high, mid, low},
                                                                {mid, low, high, empty},
                                                                {empty, high, low, mid}}) {
    EXPECT_EQ(one_tile(0, segments).tile_image(PhysicalTile{0}), expected);
  }
}

TEST(TileImage, AnImageMaySpanTheWholeTileWindow) {
  // Segments at both edges of the window, in either order: the image is the
  // whole window, zero between them.
  const Segment low{support::c600::tile_memory_base, 4, {1, 2, 3, 4}, 5};
  // Ends exactly at the window's end, which validation accepts because the end is exclusive.
  const Segment high{support::c600::tile_memory_end - 4, 4, {5, 6, 7, 8}, 3};
  std::vector<std::uint8_t> expected(
      support::c600::tile_memory_end - support::c600::tile_memory_base, 0);
  std::copy_n(low.data.begin(), 4, expected.begin());
  std::copy_n(high.data.begin(), 4, expected.end() - 4);
  for (const auto& segments : std::vector<std::vector<Segment>>{{low, high}, {high, low}}) {
    const Application app = one_tile(0, segments);
    ASSERT_TRUE(app.validate());
    EXPECT_EQ(app.tile_image(PhysicalTile{0}), expected);
  }
}

TEST(TileImage, PicksTheRequestedTile) {
  Application app = one_tile(4, {Segment{0x4C010, 1, {4}, 5}});
  // Differs from tile 4 in length and content, so returning the wrong tile cannot pass.
  app.tiles.push_back(TileImage{PhysicalTile{9}, 0x4C010, 0, 0, {Segment{0x4C010, 2, {9, 9}, 5}}});
  EXPECT_EQ(app.tile_image(PhysicalTile{9}), (std::vector<std::uint8_t>{9, 9}));
}

TEST(TileImage, Failures) {
  struct Case {
    const char* name;
    Application app;
    PhysicalTile tile;
    const char* expected;
  };
  const Case cases[] = {
      {"unknown tile", one_tile(0, {Segment{0x4C010, 1, {1}, 5}}), PhysicalTile{1471},
       "invalid package: unknown tile 1471"},
      {"no segments", one_tile(2, {}), PhysicalTile{2},
       "invalid package: tile has no loadable segments"},
      // Unvalidated applications: refused rather than written outside the image.
      {"segment past 32-bit addresses",
       one_tile(1, {Segment{0x4C010, 4, {}, 5}, Segment{0xFFFFFFF0, 0x20, {1}, 5}}),
       PhysicalTile{1},
       "invalid package: segment on tile 1 at 0xfffffff0 with memory_size=32 extends past 32-bit addresses"},
      {"data longer than memory size", one_tile(1, {Segment{0x4C010, 4, bytes(64, 0), 5}}),
       PhysicalTile{1},
       "invalid package: segment on tile 1 at 0x4c010 has data_size=64 beyond memory_size=4"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since the assertions below are shared by all cases.
    SCOPED_TRACE(c.name);
    const auto image = c.app.tile_image(c.tile);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().kind(), PackageError::Kind::Invalid);
    EXPECT_EQ(image.error().display(), c.expected);
  }
}

}  // namespace
