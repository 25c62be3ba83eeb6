// Framing of tile images for the secondary bootloader.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "pattern.hpp"
#include "ipu_driver/loader.hpp"
#include "ipu_driver/transport.hpp"
#include "support/bytes.hpp"

namespace {

using ipu_driver_test::pattern;
using support::PhysicalTile;
namespace transport = ipu_driver::transport;

// One frame taken apart for comparison: four header words, then copies of the payload and tail
// bytes, so it does not depend on the framed buffer afterwards.
struct Frame {
  std::uint32_t index, tile, flags, zero;
  std::vector<std::uint8_t> payload;
  std::vector<std::uint8_t> tail;
};

// Reads frame i without a bounds check, so the tests assert the framed size first. The payload
// runs up to where the tail starts.
Frame frame_at(const std::vector<std::uint8_t>& framed, std::size_t i) {
  const std::uint8_t* f = framed.data() + transport::frame_bytes * i;
  const std::uint8_t* payload = f + transport::frame_payload_offset;
  const std::uint8_t* tail = f + transport::frame_tail_offset;
  return {support::load_le32(f),
          support::load_le32(f + 4),
          support::load_le32(f + 8),
          support::load_le32(f + 12),
          std::vector<std::uint8_t>(payload, tail),
          std::vector<std::uint8_t>(tail, f + transport::frame_bytes)};
}

// Comparing whole vectors checks the length of the tail, 16 bytes, as well as its contents.
const std::vector<std::uint8_t> tail(16, transport::frame_tail_byte);

// An image of exactly 992 bytes fills one frame of 1024. That frame carries the last flag itself;
// no empty frame follows to end the image.
TEST(FrameTile, AFullPayloadIsOneLastFrame) {
  const auto image = pattern(992);
  auto framed = ipu_driver::frame_tile(PhysicalTile{41}, image);
  ASSERT_TRUE(framed);
  ASSERT_EQ(framed->size(), 1024u);
  const Frame f = frame_at(*framed, 0);
  EXPECT_EQ(f.index, 0u);
  EXPECT_EQ(f.tile, 41u);
  EXPECT_EQ(f.flags, transport::frame_last_flag);
  EXPECT_EQ(f.zero, 0u);
  EXPECT_EQ(f.payload, image);
  EXPECT_EQ(f.tail, tail);
}

// One byte more than a payload holds needs a second frame: 993 = 992 + 1. Both frames name the
// tile, only the second has the last flag, and its other 991 payload bytes are zero.
TEST(FrameTile, TheLastFrameCarriesTheRestThenZeros) {
  const auto image = pattern(993);
  auto framed = ipu_driver::frame_tile(PhysicalTile{1471}, image);
  ASSERT_TRUE(framed);
  ASSERT_EQ(framed->size(), 2048u);
  const Frame first = frame_at(*framed, 0);
  const Frame second = frame_at(*framed, 1);
  EXPECT_EQ(first.flags, 0u);
  EXPECT_EQ(second.index, 1u);
  EXPECT_EQ(second.flags, transport::frame_last_flag);
  EXPECT_EQ(first.tile, 1471u);
  EXPECT_EQ(second.tile, 1471u);
  EXPECT_EQ(first.payload, std::vector<std::uint8_t>(image.begin(), image.begin() + 992));
  EXPECT_EQ(second.payload[0], image[992]);
  EXPECT_TRUE(std::all_of(second.payload.begin() + 1, second.payload.end(),
                          [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(first.tail, tail);
  EXPECT_EQ(second.tail, tail);
}

// With no bytes there would be no frame to carry the last flag, so the caller gets an error and
// not an empty result.
TEST(FrameTile, AnEmptyImageIsRefused) {
  auto framed = ipu_driver::frame_tile(PhysicalTile{0}, {});
  ASSERT_FALSE(framed);
  EXPECT_EQ(framed.error().display(), "invalid device data: cannot frame empty tile image");
}

TEST(FrameTile, FramingIntoDirtyMemoryWritesEveryByte) {
  // The loader frames into a buffer that still holds the previous batch, and
  // reads a short image as if it were extended with zeros.
  const auto image = pattern(1500);
  // The non-zero fill makes a skipped padding byte or zero header word show up in the comparison.
  std::vector<std::uint8_t> out(17 * 1024, 0xA5);
  // The frame count is the caller's and may exceed what the image needs. Here 1500 bytes fill
  // frame 0 and 508 bytes of frame 1; frames 2 to 16 carry only zeros, and the last flag belongs
  // on frame 16.
  ipu_driver::frame_tile_into(out, PhysicalTile{3}, image, 17);
  std::vector<std::uint8_t> extended = image;
  extended.resize(17 * 992, 0);
  EXPECT_EQ(out, ipu_driver::frame_tile(PhysicalTile{3}, extended).value());
}

}  // namespace
