// The reference framing of a built tile image (see loader.hpp): written
// apart from the load path's framing, which works from segments, so that the
// tests comparing the two catch a fault in either. A frame is 1024 bytes:
// index, tile, flags, a zero word, 992 payload bytes (zero past the image's
// end) and sixteen 0xFF bytes that the bootloader checks as the frame's tail.

#include <algorithm>
#include <cassert>
#include <cstring>

#include "ipu_driver/loader.hpp"
#include "ipu_driver/transport.hpp"
#include "support/bytes.hpp"

namespace ipu_driver {

using namespace transport;

void frame_tile_into(std::span<std::uint8_t> out, support::PhysicalTile physical_tile,
                     std::span<const std::uint8_t> image, std::size_t frames) {
  assert(out.size() == frames * frame_bytes);
  assert(image.size() <= frames * frame_payload_bytes);
  for (std::size_t i = 0; i < frames; ++i) {
    std::uint8_t* frame = out.data() + i * frame_bytes;
    support::store_le32(frame + 0, static_cast<std::uint32_t>(i));
    support::store_le32(frame + 4, physical_tile.number());
    support::store_le32(frame + 8, i + 1 == frames ? frame_last_flag : 0);
    support::store_le32(frame + 12, 0);
    const std::size_t start = i * frame_payload_bytes;
    const std::size_t length =
        start < image.size() ? std::min(frame_payload_bytes, image.size() - start) : 0;
    if (length != 0) std::memcpy(frame + frame_payload_offset, image.data() + start, length);
    std::memset(frame + frame_payload_offset + length, 0, frame_payload_bytes - length);
    std::memset(frame + frame_tail_offset, frame_tail_byte, frame_bytes - frame_tail_offset);
  }
}

std::expected<std::vector<std::uint8_t>, DriverError> frame_tile(
    support::PhysicalTile physical_tile, std::span<const std::uint8_t> image) {
  if (image.empty()) return std::unexpected(DriverError::invalid("cannot frame empty tile image"));
  const std::size_t frames = (image.size() + frame_payload_bytes - 1) / frame_payload_bytes;
  std::vector<std::uint8_t> framed(frames * frame_bytes);
  frame_tile_into(framed, physical_tile, image, frames);
  return framed;
}

}  // namespace ipu_driver
