// The driver's own numbers, pinned to the values of the C600 and its kernel
// driver: every register offset, request number and protocol constant of the
// driver's headers. The simulated card keeps its own copy of each and pins it
// in its own table, so a number changed on either side fails there rather
// than moving both sides at once. The other driver tests use the names. The
// exchange-buffer formulas are pinned with their own worked values
// (ExchangeBuffers.AddressesAndControlValues).

#include <cstdint>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ipu_driver/ioctl.hpp"
#include "ipu_driver/registers.hpp"
#include "ipu_driver/transport.hpp"

namespace {

namespace reg = ipu_driver::reg;
namespace tdi = ipu_driver::reg::tdi;
namespace ioctl = ipu_driver::ioctl;
namespace transport = ipu_driver::transport;

// One row of the table below. It is an aggregate filled in by braces, so each row reads as label,
// header constant, literal. Brace initialization also refuses a narrowing conversion: a constant
// that turned negative would stop the build instead of wrapping to a huge unsigned number.
struct Constant {
  // Used only in the failure message, where it tells the rows apart; nothing looks a row up by it.
  // Every row passes a string literal, so the pointer stays valid for the whole run.
  const char* name;
  // The number as the driver's headers give it, widened to 64 bits so that register offsets,
  // masks, request numbers and `sizeof` results fit one column. Typed registers are not plain
  // integers and go in through `number()`.
  std::uint64_t value;
  // The same number written out as a literal. It must not be spelled with the driver's names: the
  // row would then compare a constant with itself and pass whatever its value.
  std::uint64_t expected;
};

// Needs no card, real or simulated: it compares constants and computed offsets and makes no driver
// call. A row covers just the constant it names, so one added to the headers is checked only once
// it has a row of its own here.
TEST(DriverConstants, TheDriversNumbersAreTheC600s) {
  // Some rows depend on each other and have to change together. Debug registers are listed by
  // index, not byte offset: TDI status is index 8, so for tile 1471 it lies at 0x30000 + 1471 * 64
  // + 8 * 4 = 0x46FE0. A frame's payload starts at 16 and runs for 992 bytes, up to the tail at
  // 1008. 643 such payloads from 0x4C010 end at 0xE7BB0, the image limit. A request number carries
  // its argument's size in bits 16 to 29, as in 0xC008ED0A with 8 bytes, so changing an argument's
  // type can change the number too.
  const Constant constants[] = {
      // The configuration space.
      {"window", reg::config_window_size, 0x80000},
      {"last register", reg::config_last_offset, 0x7FFFC},
      {"CCSR", reg::ccsr.number(), 0x2000},
      {"CCSR bits cleared while loading", reg::ccsr_loading_clear_mask, 0x402},
      {"autoloader control", reg::autoloader_control.number(), 0x2068},
      {"autoloader descriptor", reg::autoloader_descriptor.number(), 0x206C},
      {"autoloader data", reg::autoloader_data.number(), 0x2070},
      {"autoloader busy", reg::autoloader_busy, 0x100},
      {"FIFO job descriptor", reg::autoloader_fifo_descriptor_flags, 0x2000000},
      {"FIFO job control", reg::autoloader_fifo_control_flags, 0x100100},
      {"placing job descriptor", reg::autoloader_place_descriptor_flags, 0x209C000},
      {"placing job control", reg::autoloader_place_control_flags, 0x100},
      {"placing job tile shift", reg::autoloader_place_tile_shift, 9},
      {"last word mask", reg::autoloader_last_word_mask, 0x3F},
      {"FIFO flush group", reg::autoloader_flush_group_mask, 0x1F},
      {"mark register", reg::hsp_mark.number(), 0x302C},
      {"second host-sync register", reg::hsp_sync_control.number(), 0x3030},
      {"mark bits", reg::hsp_mark_mask, 0xFFFF},
      {"largest mark", reg::hsp_mark_max, 0xFFFF},
      {"loader setup", reg::loader_setup.number(), 0x3044},
      {"loader setup value", reg::loader_setup_value, 0x800},
      {"exchange buffers", reg::xb_count, 16},
      {"primary exchange buffers", reg::xb_primary_count, 8},
      {"primary exchange base", reg::xb_primary_base, 0x5404},
      {"secondary exchange base", reg::xb_secondary_base, 0x1B804},
      {"exchange stride", reg::xb_stride, 0x400},
      {"exchange enable", reg::xb_control_enable, 0x2},
      {"exchange request bits", reg::xb_request_mask, 0x3F},
      {"loading request", reg::xb_loading_request, 63},
      {"debug windows", reg::tile_debug_base, 0x30000},
      {"debug window stride", reg::tile_debug_stride, 64},
      {"debug register size", reg::tile_debug_register_size, 4},
      {"debug window of tile 0",
       reg::tile_debug(support::PhysicalTile{0}, ipu_driver::TileDebugRegister{0}), 0x30000},
      {"TDI status of tile 1471", reg::tile_debug(support::PhysicalTile{1471}, tdi::status),
       0x46FE0},
      // The tile debug interface.
      {"context states", tdi::context_states.number(), 0},
      {"stop mask", tdi::stop_mask.number(), 1},
      {"TDI instruction", tdi::instruction.number(), 3},
      {"TDI context", tdi::context.number(), 4},
      {"release", tdi::release.number(), 6},
      {"TDI data", tdi::data.number(), 7},
      {"TDI status", tdi::status.number(), 8},
      {"TDI prepare", tdi::prepare.number(), 9},
      {"TDI prepare value", tdi::prepare_value, 6},
      {"TDI busy", tdi::status_busy, 0x8},
      {"TDI error code", tdi::status_error_mask, 0x7},
      {"state bits", tdi::state_bits, 2},
      {"state mask", tdi::state_mask, 0x3},
      {"state fields", tdi::state_fields, 16},
      {"stop mask bits", tdi::stop_mask_bits, 32},
      {"stopped", tdi::state_stopped, 2},
      {"trapped", tdi::state_trapped, 3},
      {"last context with a status", tdi::status_context_max, 6},
      {"get the program counter", tdi::get_program_counter, 0x41000000},
      {"get the status", tdi::get_status, 0x41000001},
      {"put the debug data", tdi::put_debug_data, 0x43008070},
      // The kernel driver's device file, requests and records (Linux x86-64).
      {"attach IPU", ioctl::attach_ipu, 0xC008ED0A},
      {"set IPU ID", ioctl::set_ipu_id, 0xC008ED0E},
      {"stop monitoring", ioctl::stop_monitoring, 0x0000ED22},
      {"start monitoring", ioctl::start_monitoring, 0x0000ED23},
      {"accumulate errors", ioctl::accumulate_errors, 0x0000ED24},
      {"notify reset", ioctl::notify_reset, 0x4004ED2D},
      {"set secondary IPU ID", ioctl::set_secondary_ipu_id, 0x4008ED2F},
      {"ICU mailbox", ioctl::icu_mailbox, 0xC008ED1F},
      {"attach host buffer", ioctl::attach_host_buffer, 0xC008ED0B},
      {"detach host buffer", ioctl::detach_host_buffer, 0xC008ED0C},
      {"request type", ioctl::request_type, 0xED},
      {"open flags", ipu_driver::device_open_flags, 0x80002},
      {"window protection", ipu_driver::config_map_protection, 0x3},
      {"window mapping", ipu_driver::config_map_flags, 0x1},
      {"window size", ipu_driver::config_map_size, 0x80000},
      {"window file offset", ipu_driver::config_map_offset, 0},
      {"lazy host buffer mapping", ipu_driver::host_buffer_lazy_map_flags, 0x22},
      {"pre-faulted host buffer mapping", ipu_driver::host_buffer_map_flags, 0x8022},
      {"huge page", ipu_driver::host_buffer_huge_page, 0x200000},
      {"mailbox message", sizeof(ipu_driver::MailboxMessage), 20},
      {"mailbox record", sizeof(ipu_driver::MailboxArgument), 16},
      {"attach record", sizeof(ipu_driver::AttachBufferData), 16},
      {"ICU reset word 0", ipu_driver::icu_reset_request.words[0], 0x4078020E},
      {"ICU reset word 1", ipu_driver::icu_reset_request.words[1], 0},
      {"ICU reset word 2", ipu_driver::icu_reset_request.words[2], 0},
      {"ICU reset word 3", ipu_driver::icu_reset_request.words[3], 0},
      {"ICU reset word 4", ipu_driver::icu_reset_request.words[4], 0},
      {"ICU answer kind", ipu_driver::icu_reply_kind_mask, 0xFFFF0000},
      // The transport the secondary bootloader reads.
      {"batch tiles", transport::batch_tiles, 64},
      {"most tiles", transport::max_tiles, 2048},
      {"bootloader address", transport::bootloader_address, 0x4C000},
      {"bootloader limit", transport::bootloader_max_bytes, 4096},
      {"bootloader block", transport::bootloader_block, 1024},
      {"image address", transport::image_address, 0x4C010},
      {"shortest image", transport::min_image_bytes, 16692},
      {"frame", transport::frame_bytes, 1024},
      {"frame payload", transport::frame_payload_bytes, 992},
      {"payload offset", transport::frame_payload_offset, 16},
      {"tail offset", transport::frame_tail_offset, 1008},
      {"tail byte", transport::frame_tail_byte, 0xFF},
      {"last frame flag", transport::frame_last_flag, 0x08000000},
      {"frames per image", transport::max_frames, 643},
      {"image limit", transport::image_limit, 0xE7BB0},
      {"transport buffer", transport::buffer_bytes, 0x2842000},
      {"transport slot", transport::buffer_index, 0},
      {"descriptor area", transport::descriptor_area_bytes, 4096},
      {"descriptor", transport::descriptor_bytes, 8},
      {"sentinel byte", transport::sentinel_byte, 0xFF},
  };
  // Rows are independent of each other, so their order affects only the order in which failures
  // are reported.
  for (const Constant& c : constants) {
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports every
    // number that differs. The expression text alone would read `c.value` and `c.expected` for
    // each row, hence the label in the message. Both numbers are printed there in hexadecimal,
    // counts included: a wrong frame count would end in "not 0x283", which is 643.
    EXPECT_EQ(c.value, c.expected)
        << fmt::format("{}: {:#x}, not {:#x}", c.name, c.value, c.expected);
  }
}

}  // namespace
