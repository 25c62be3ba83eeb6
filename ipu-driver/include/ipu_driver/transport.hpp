#pragma once
// The host transport protocol between the loader and the secondary
// bootloader on the tiles, shared with the simulated card.
//
// Transport buffer (host buffer index 0, 0x2842000 bytes), one batch:
//   0 + 8j    u32  descriptor j: byte offset of tile j's framed image
//   4 + 8j    u32  descriptor j: framed length in 1024-byte units
//   512..4096      zero
//   4096..         the framed images of the batch, back to back
// After the last batch the whole buffer holds 0xFF: the execute sentinel.
//
// Frame (1024 bytes):
//   0     u32  frame index within the image
//   4     u32  physical tile
//   8     u32  flags: 0x08000000 on the last frame, else 0
//   12    u32  zero
//   16    992  payload, zero after the image's end
//   1008  16   0xFF
//
// Mark protocol on 0x302C: mark 1 per batch, mark 1 for the sentinel, then
// the final mark (default: number of batches); the device answers each by
// writing 0 back.

#include <cstddef>
#include <cstdint>

#include "support/c600.hpp"

namespace ipu_driver::transport {

inline constexpr std::uint32_t batch_tiles = 64;
inline constexpr std::uint32_t max_tiles = 2048;

inline constexpr std::uint32_t bootloader_address = support::c600::bootloader_address;
inline constexpr std::size_t bootloader_max_bytes = 4096;
inline constexpr std::size_t bootloader_block = 1024;

inline constexpr std::uint32_t image_address = support::c600::entry_stub;
inline constexpr std::size_t min_image_bytes = 16692;

inline constexpr std::size_t frame_bytes = 1024;
inline constexpr std::size_t frame_payload_bytes = 992;
inline constexpr std::size_t frame_payload_offset = 16;
inline constexpr std::size_t frame_tail_offset = 1008;
inline constexpr std::uint8_t frame_tail_byte = 0xFF;
inline constexpr std::uint32_t frame_last_flag = 0x08000000;
inline constexpr std::size_t max_frames = 643;
inline constexpr std::uint32_t image_limit =
    image_address + static_cast<std::uint32_t>(max_frames * frame_payload_bytes);
static_assert(image_limit == 0xE7BB0);

inline constexpr std::size_t buffer_bytes = 0x2842000;
inline constexpr std::uint32_t buffer_index = 0;
inline constexpr std::size_t descriptor_area_bytes = 4096;
inline constexpr std::size_t descriptor_bytes = 8;
inline constexpr std::uint8_t sentinel_byte = 0xFF;
static_assert(descriptor_area_bytes + batch_tiles * max_frames * frame_bytes <= buffer_bytes);

}  // namespace ipu_driver::transport
