// Tile image framing of arbitrary images: the first four input bytes are the
// physical tile, the rest the image. A framed image is ceil(n / 992) frames
// of 1024 bytes, each with its index, the tile, the last-frame flag only on
// the last, a zero word, the image's bytes in order followed by zeros, and
// the 0xFF tail; framing into a larger, dirty buffer gives the same frames
// followed by empty ones.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.hpp"
#include "ipu_driver/loader.hpp"
#include "ipu_driver/transport.hpp"
#include "support/bytes.hpp"

using namespace ipu_driver::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const support::PhysicalTile tile{support::load_le32(data)};
  const std::span<const std::uint8_t> image(data + 4, size - 4);

  const auto framed = ipu_driver::frame_tile(tile, image);
  if (!framed) {
    fuzz::check(image.empty(), "refused a non-empty image");
    fuzz::render(framed.error());
    return 0;
  }
  const std::size_t frames = (image.size() + frame_payload_bytes - 1) / frame_payload_bytes;
  fuzz::check(framed->size() == frames * frame_bytes, "wrong framed length");

  std::vector<std::uint8_t> payload;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::uint8_t* frame = framed->data() + i * frame_bytes;
    fuzz::check(support::load_le32(frame) == i, "wrong frame index");
    fuzz::check(support::load_le32(frame + 4) == tile.number(), "wrong tile");
    fuzz::check(support::load_le32(frame + 8) == (i + 1 == frames ? frame_last_flag : 0),
                "wrong flags");
    fuzz::check(support::load_le32(frame + 12) == 0, "reserved word is not zero");
    fuzz::check(std::all_of(frame + frame_tail_offset, frame + frame_bytes,
                            [](std::uint8_t byte) { return byte == frame_tail_byte; }),
                "wrong tail");
    payload.insert(payload.end(), frame + frame_payload_offset, frame + frame_tail_offset);
  }
  fuzz::check(std::equal(image.begin(), image.end(), payload.begin()), "payload differs");
  fuzz::check(std::all_of(payload.begin() + static_cast<std::ptrdiff_t>(image.size()),
                          payload.end(), [](std::uint8_t byte) { return byte == 0; }),
              "payload is not zero after the image");

  // The loader frames into the transport buffer, which holds the previous
  // batch; one extra frame shows that every byte is written.
  std::vector<std::uint8_t> into((frames + 1) * frame_bytes, 0xA5);
  ipu_driver::frame_tile_into(into, tile, image, frames + 1);
  fuzz::check(std::equal(framed->begin(), framed->end() - frame_bytes, into.begin()) &&
                  support::load_le32(into.data() + (frames - 1) * frame_bytes + 8) == 0,
              "framing into a buffer differs before its last frame");
  return 0;
}
