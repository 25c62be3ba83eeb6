// The card's own numbers, pinned to the values of the C600 and its kernel
// driver. The card shares none of them with the host code, so a number
// changed here or in the driver shows up as a host the card refuses.

#include <cstdint>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ipu_sim/hardware.hpp"

namespace {

namespace hw = ipu_sim::hw;

// Checks a single table of labelled numbers, each taken from the card's hardware header and set
// beside a literal written out by hand. The one test builds the table and then walks it, comparing
// the two columns of a row and naming the row on a mismatch. Rows share no state and their order
// carries no meaning, but the three members are filled by position, so a row has to give label,
// tested value and literal in that order.
struct Constant {
  const char* name;
  // 64 bits wide so that shifts, masks, offsets and request codes fit one column; brace
  // initialisation refuses a negative constant here at compile time.
  std::uint64_t value;
  // A plain literal, not a formula over other constants, so a wrong formula in the header cannot
  // agree with itself.
  std::uint64_t expected;
};

// Functions of an index are sampled where their pattern changes. Exchange buffers 0 to 7 step by
// 0x400, so 7 is 0x5404 + 7 * 0x400 = 0x7004; buffer 8 starts a second run at 0x1B804, and 15 is
// 0x1B804 + 7 * 0x400 = 0x1D404. The last tile's status is 0x30000 + 1471 * 0x40 + 0x20 = 0x46FE0.
TEST(Hardware, TheCardsNumbersAreTheC600s) {
  // Some rows depend on each other: a frame is 16 header bytes, 992 of payload and 16 of tail, so
  // the tail starts at 1008 and the frame ends at 1024. Change one of them and the others have to
  // follow.
  const Constant constants[] = {
      {"window", hw::window_bytes, 0x80000},
      {"last register", hw::last_register, 0x7FFFC},
      {"CCSR", hw::ccsr, 0x2000},
      {"CCSR bits cleared while loading", hw::ccsr_loading_clear, 0x402},
      {"autoloader control", hw::autoloader_control, 0x2068},
      {"autoloader descriptor", hw::autoloader_descriptor, 0x206C},
      {"autoloader data", hw::autoloader_data, 0x2070},
      {"autoloader busy", hw::autoloader_busy, 0x100},
      {"autoloader FIFO", hw::autoloader_fifo_words, 32},
      {"take descriptor", hw::autoloader_take_descriptor, 0x2000000},
      {"take control", hw::autoloader_take_control, 0x100100},
      {"place descriptor", hw::autoloader_place_descriptor, 0x209C000},
      {"place tile shift", hw::autoloader_place_tiles_shift, 9},
      {"last word mask", hw::autoloader_last_word_mask, 0x3F},
      {"mark register", hw::hsp_mark, 0x302C},
      {"second host-sync register", hw::hsp_control, 0x3030},
      {"mark bits", hw::hsp_mark_bits, 0xFFFF},
      {"loader setup", hw::loader_setup, 0x3044},
      {"loader setup value", hw::loader_setup_value, 0x800},
      {"exchange buffer 0", hw::exchange_buffer(0), 0x5404},
      {"exchange buffer 7", hw::exchange_buffer(7), 0x7004},
      {"exchange buffer 8", hw::exchange_buffer(8), 0x1B804},
      {"exchange buffer 15", hw::exchange_buffer(15), 0x1D404},
      {"exchange control 0", hw::exchange_control(0), 0x2},
      {"exchange control 1", hw::exchange_control(1), 0x20820A},
      {"loading configuration", hw::exchange_control(hw::exchange_loading_request), 0x7FFFFFA},
      {"exchange control 64", hw::exchange_control(64), 0x2},
      {"debug window of tile 0", hw::tile_debug(0, 0), 0x30000},
      {"TDI status of tile 1471", hw::tile_debug(1471, hw::tdi::status), 0x46FE0},
      {"TDI prepare", hw::tdi::prepare, 9},
      {"TDI prepare value", hw::tdi::prepare_value, 6},
      {"TDI release", hw::tdi::release, 6},
      {"TDI data", hw::tdi::data, 7},
      {"TDI busy", hw::tdi::status_busy, 0x8},
      {"attach IPU", hw::request::attach_ipu, 0xC008ED0A},
      {"set IPU ID", hw::request::set_ipu_id, 0xC008ED0E},
      {"stop monitoring", hw::request::stop_monitoring, 0x0000ED22},
      {"start monitoring", hw::request::start_monitoring, 0x0000ED23},
      {"accumulate errors", hw::request::accumulate_errors, 0x0000ED24},
      {"notify reset", hw::request::notify_reset, 0x4004ED2D},
      {"set secondary IPU ID", hw::request::set_secondary_ipu_id, 0x4008ED2F},
      {"ICU mailbox", hw::request::icu_mailbox, 0xC008ED1F},
      {"attach host buffer", hw::request::attach_host_buffer, 0xC008ED0B},
      {"detach host buffer", hw::request::detach_host_buffer, 0xC008ED0C},
      {"mailbox record", hw::request::mailbox_record_bytes, 16},
      {"mailbox message words", hw::request::mailbox_message_words, 5},
      {"attach record", hw::request::attach_record_bytes, 16},
      {"ICU reset", hw::icu_reset, 0x4078020E},
      {"ICU reset answer kind", hw::icu_reset_done >> 16, 0x4078},
      {"transport slot", hw::transport::buffer_slot, 0},
      {"batch tiles", hw::transport::batch_tiles, 64},
      {"descriptor", hw::transport::descriptor_bytes, 8},
      {"descriptor area", hw::transport::descriptor_area, 4096},
      {"frame", hw::transport::frame_bytes, 1024},
      {"frame payload", hw::transport::frame_payload, 992},
      {"payload offset", hw::transport::frame_payload_offset, 16},
      {"tail offset", hw::transport::frame_tail_offset, 1008},
      {"tail byte", hw::transport::frame_tail_byte, 0xFF},
      {"last frame flag", hw::transport::frame_last, 0x08000000},
      {"frames per image", hw::transport::max_frames, 643},
      {"sentinel byte", hw::transport::sentinel_byte, 0xFF},
      {"bootloader address", hw::transport::bootloader_address, 0x4C000},
      {"bootloader limit", hw::transport::bootloader_max_bytes, 4096},
      {"bootloader block", hw::transport::bootloader_block, 1024},
      {"image address", hw::transport::image_address, 0x4C010},
  };
  for (const Constant& c : constants) {
    // A failed EXPECT lets the loop go on, so one run lists every number that differs, in
    // hexadecimal even where the row is written in decimal.
    EXPECT_EQ(c.value, c.expected)
        << fmt::format("{}: {:#x}, not {:#x}", c.name, c.value, c.expected);
  }
}

}  // namespace
