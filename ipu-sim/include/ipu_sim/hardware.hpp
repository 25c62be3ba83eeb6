#pragma once
// The C600 as the card and its kernel driver define it: the configuration
// space, the device file's requests and records, and the transport the
// secondary bootloader reads. Written from the hardware's side and shared
// with no host code, so that a host with a wrong number fails against the
// card instead of agreeing with it.
//
// Configuration space (byte offsets in the 512 KiB BAR, 32-bit registers):
//
//   0x02000          CCSR; bits 1 and 10 must be clear while tiles load
//   0x02068          autoloader control: bit 8 starts a job and reads 1
//                    while it runs; a read drains the data FIFO
//   0x0206C          autoloader descriptor
//   0x02070          autoloader data FIFO (write only, 32 words deep)
//   0x0302C          host-sync mark: the bootloader writes 0 back to answer
//   0x03030          second host-sync control register
//   0x03044          loader setup: 0x800 before the first batch
//   0x05404 + 0x400i exchange buffer i (i = 0..7)
//   0x1B804 + 0x400i exchange buffer 8 + i (i = 0..7)
//   0x30000 + 64t    debug window of physical tile t (see tile_debug.cpp)

#include <cstddef>
#include <cstdint>

namespace ipu_sim::hw {

inline constexpr std::uint32_t window_bytes = 0x80000;
inline constexpr std::uint32_t last_register = window_bytes - 4;

inline constexpr std::uint32_t ccsr = 0x2000;
// The CCSR bits that must be clear while the bootloader takes images.
inline constexpr std::uint32_t ccsr_loading_clear = (1u << 1) | (1u << 10);

inline constexpr std::uint32_t autoloader_control = 0x2068;
inline constexpr std::uint32_t autoloader_descriptor = 0x206C;
inline constexpr std::uint32_t autoloader_data = 0x2070;
inline constexpr std::uint32_t autoloader_busy = 1u << 8;
inline constexpr std::uint32_t autoloader_fifo_words = 32;
// Job 1 takes the FIFO: descriptor = byte length | (1 << 25), control =
// last word | (1 << 20) | busy.
inline constexpr std::uint32_t autoloader_take_descriptor = 1u << 25;
inline constexpr std::uint32_t autoloader_take_length_mask = 0x1FFF;
inline constexpr std::uint32_t autoloader_take_control = (1u << 20) | autoloader_busy;
// Job 2 places it: descriptor = blocks | 0x209C000, control = (tiles - 1)
// << 9 | busy | last word.
inline constexpr std::uint32_t autoloader_place_descriptor = 0x209C000;
inline constexpr std::uint32_t autoloader_place_blocks_mask = 0xFFF;
inline constexpr unsigned autoloader_place_tiles_shift = 9;
inline constexpr std::uint32_t autoloader_last_word_mask = 0x3F;

inline constexpr std::uint32_t hsp_mark = 0x302C;
inline constexpr std::uint32_t hsp_control = 0x3030;
inline constexpr std::uint32_t hsp_mark_bits = 0xFFFF;

inline constexpr std::uint32_t loader_setup = 0x3044;
inline constexpr std::uint32_t loader_setup_value = 0x800;

inline constexpr std::uint32_t exchange_buffers = 16;
inline constexpr std::uint32_t exchange_primary = 8;
inline constexpr std::uint32_t exchange_primary_base = 0x5404;
inline constexpr std::uint32_t exchange_secondary_base = 0x1B804;
inline constexpr std::uint32_t exchange_stride = 0x400;
// Request id 63 routes an exchange buffer to the bootloader.
inline constexpr std::uint32_t exchange_loading_request = 63;

[[nodiscard]] constexpr std::uint32_t exchange_buffer(std::uint32_t instance) {
  return instance < exchange_primary
             ? exchange_primary_base + exchange_stride * instance
             : exchange_secondary_base + exchange_stride * (instance - exchange_primary);
}

// An exchange buffer's control word for a request id: enable bit 1, the
// six-bit id in four fields.
[[nodiscard]] constexpr std::uint32_t exchange_control(std::uint32_t request_id) {
  const std::uint32_t r = request_id & 0x3F;
  return 0x2 | r << 3 | r << 9 | r << 15 | r << 21;
}

inline constexpr std::uint32_t tile_debug_base = 0x30000;
inline constexpr std::uint32_t tile_debug_stride = 64;

[[nodiscard]] constexpr std::uint32_t tile_debug(std::uint32_t tile, std::uint32_t r) {
  return tile_debug_base + tile_debug_stride * tile + 4 * r;
}

// The debug registers of a tile's window.
namespace tdi {
inline constexpr std::uint32_t context_states = 0;
inline constexpr std::uint32_t stop_mask = 1;
inline constexpr std::uint32_t instruction = 3;
inline constexpr std::uint32_t context = 4;
inline constexpr std::uint32_t release = 6;
inline constexpr std::uint32_t data = 7;
inline constexpr std::uint32_t status = 8;
inline constexpr std::uint32_t prepare = 9;
inline constexpr std::uint32_t prepare_value = 6;
inline constexpr std::uint32_t status_busy = 1u << 3;
inline constexpr std::uint32_t status_error = 0x7;
inline constexpr std::uint32_t state_bits = 2;
inline constexpr std::uint32_t state_mask = 0x3;
inline constexpr std::uint32_t state_stopped = 2;
inline constexpr std::uint32_t state_trapped = 3;
}  // namespace tdi

// The kernel driver's requests, in the Linux encoding: direction in bits
// 31..30 (1 write, 2 read), argument size in bits 29..16, type 0xED in bits
// 15..8, number in bits 7..0.
namespace request {
[[nodiscard]] constexpr unsigned long encode(unsigned direction, unsigned size, unsigned number) {
  return static_cast<unsigned long>(direction) << 30 | static_cast<unsigned long>(size) << 16 |
         0xEDul << 8 | number;
}
inline constexpr unsigned none = 0;
inline constexpr unsigned write = 1;
inline constexpr unsigned read_write = 3;

inline constexpr unsigned long attach_ipu = encode(read_write, 8, 0x0A);
inline constexpr unsigned long attach_host_buffer = encode(read_write, 8, 0x0B);
inline constexpr unsigned long detach_host_buffer = encode(read_write, 8, 0x0C);
inline constexpr unsigned long set_ipu_id = encode(read_write, 8, 0x0E);
inline constexpr unsigned long icu_mailbox = encode(read_write, 8, 0x1F);
inline constexpr unsigned long stop_monitoring = encode(none, 0, 0x22);
inline constexpr unsigned long start_monitoring = encode(none, 0, 0x23);
inline constexpr unsigned long accumulate_errors = encode(none, 0, 0x24);
inline constexpr unsigned long notify_reset = encode(write, 4, 0x2D);
inline constexpr unsigned long set_secondary_ipu_id = encode(write, 8, 0x2F);

// The records the requests point at, as bytes in the process.
// Mailbox: u64 address of the 20-byte message sent at 0, u64 address of
// the 20-byte answer at 8.
inline constexpr std::size_t mailbox_record_bytes = 16;
inline constexpr std::size_t mailbox_message_words = 5;
// Attach: u32 slot at 0, u32 length at 4, u64 address at 8.
inline constexpr std::size_t attach_record_bytes = 16;
inline constexpr std::uint32_t host_buffer_slots = 16;
}  // namespace request

// The ICU's reset request, word 0 (words 1 to 4 are zero), and the answer's
// kind in the upper half of its word 0.
inline constexpr std::uint32_t icu_reset = 0x4078020E;
inline constexpr std::uint32_t icu_reset_done = 0x40780001;

// What the secondary bootloader reads from host buffer 0.
namespace transport {
inline constexpr std::uint32_t buffer_slot = 0;
inline constexpr std::uint32_t batch_tiles = 64;
inline constexpr std::size_t descriptor_bytes = 8;  // u32 offset, u32 frames
inline constexpr std::size_t descriptor_area = 4096;
inline constexpr std::size_t frame_bytes = 1024;
inline constexpr std::size_t frame_payload = 992;
inline constexpr std::size_t frame_payload_offset = 16;
inline constexpr std::size_t frame_tail_offset = 1008;
inline constexpr std::uint8_t frame_tail_byte = 0xFF;
inline constexpr std::uint32_t frame_last = 1u << 27;
inline constexpr std::uint32_t max_frames = 643;
inline constexpr std::uint8_t sentinel_byte = 0xFF;

inline constexpr std::uint32_t bootloader_address = 0x4C000;
inline constexpr std::size_t bootloader_max_bytes = 4096;
inline constexpr std::size_t bootloader_block = 1024;
// Where the bootloader copies an image and starts it.
inline constexpr std::uint32_t image_address = 0x4C010;
}  // namespace transport

}  // namespace ipu_sim::hw
