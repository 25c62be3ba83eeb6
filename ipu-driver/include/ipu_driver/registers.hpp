#pragma once
// The C600 configuration space as the driver sees it: byte offsets into the
// 512 KiB configuration BAR, the values written there and the bits read back.
// The simulated card (ipu-sim) keeps its own copy of these numbers and shares
// none with this header, so that a wrong number here fails against the card.
//
// Register map (offsets into the mapped window; every access is 32 bits):
//
//   0x02000          CCSR, the control word. The exchange-buffer guard clears
//                    bits 1 and 10 while tiles are loaded, restores it after.
//   0x02068          autoloader control. Writing bit 8 starts a job, reading
//                    bit 8 set means a job is still running. Bits 7..0 carry
//                    the index of the last data word (mod 64), bits 31..9 the
//                    tile count minus one for the placement job.
//   0x0206C          autoloader descriptor (data length, or block count).
//   0x02070          autoloader data FIFO: the bootloader, one word a write.
//   0x0302C          HSP mark register: host writes a mark, the device side
//                    writes it back to 0 when it has consumed it. Bits 15..0.
//   0x03030          second HSP synchronisation control register.
//   0x03044          loader setup register: 0x800 before tile images stream.
//   0x05404 + 0x400i exchange buffer i, i = 0..7  (0x5404 .. 0x7004)
//   0x1B804 + 0x400i exchange buffer 8+i, i = 0..7 (0x1B804 .. 0x1D404)
//   0x30000 + 64t    debug window of physical tile t, sixteen registers:
//       +0   context states, 2 bits per context (context c: bits 2c+1..2c)
//       +4   context stop mask (bit c asks context c to stop)
//       +12  TDI instruction word; writing it issues the instruction
//       +16  TDI context the instruction runs in
//       +24  release: bit c written after the host let context c run again
//       +28  TDI data: the value the last instruction moved out
//       +32  TDI status: bit 3 busy, bits 2..0 error code (0 = success)
//       +36  TDI prepare: written with 6 before every instruction

#include <compare>
#include <concepts>
#include <cstdint>
#include <ostream>

#include "support/tile.hpp"

namespace ipu_driver {

// A byte offset into the configuration space. Every register access passes
// one next to the 32-bit value that goes into the register, so the offset is
// a type of its own that no integer becomes implicitly: a call with the two
// swapped does not compile.
class RegisterOffset {
 public:
  constexpr explicit RegisterOffset(std::uint32_t offset) : offset_(offset) {}
  // A wider number could be truncated here.
  template <std::integral T>
    requires(sizeof(T) > sizeof(std::uint32_t))
  RegisterOffset(T) = delete;

  [[nodiscard]] constexpr std::uint32_t number() const { return offset_; }

  friend constexpr bool operator==(RegisterOffset, RegisterOffset) = default;
  friend constexpr auto operator<=>(RegisterOffset, RegisterOffset) = default;
  // In hexadecimal, as messages print offsets; for test failure output.
  friend std::ostream& operator<<(std::ostream& out, RegisterOffset offset) {
    return out << "0x" << std::hex << offset.offset_ << std::dec;
  }

 private:
  std::uint32_t offset_;
};

// The index of a register in a tile's debug window (register r lies at byte
// 4r of the window). The debug calls take it beside the tile, the context
// and the value written, all small numbers.
class TileDebugRegister {
 public:
  constexpr explicit TileDebugRegister(std::uint32_t index) : index_(index) {}
  template <std::integral T>
    requires(sizeof(T) > sizeof(std::uint32_t))
  TileDebugRegister(T) = delete;

  [[nodiscard]] constexpr std::uint32_t number() const { return index_; }

  friend constexpr bool operator==(TileDebugRegister, TileDebugRegister) = default;
  friend std::ostream& operator<<(std::ostream& out, TileDebugRegister r) {
    return out << r.index_;
  }

 private:
  std::uint32_t index_;
};

}  // namespace ipu_driver

#include "support/c600.hpp"

namespace ipu_driver::reg {

// The configuration BAR.
inline constexpr std::uint32_t config_window_size = support::c600::config_space_bytes;
// The last whole word of the window.
inline constexpr std::uint32_t config_last_offset = config_window_size - 4;

// Control word (CCSR) and the bits the exchange-buffer guard clears.
inline constexpr RegisterOffset ccsr{0x2000};
inline constexpr std::uint32_t ccsr_loading_clear_mask = 0x402;

// Hardware autoloader.
inline constexpr RegisterOffset autoloader_control{0x2068};
inline constexpr RegisterOffset autoloader_descriptor{0x206C};
inline constexpr RegisterOffset autoloader_data{0x2070};
inline constexpr std::uint32_t autoloader_busy = 0x100;
// Control and descriptor words of the two jobs that place the bootloader:
// job 1 takes the data FIFO (descriptor: byte length | 0x2000000, control:
// last word index | 0x100100), job 2 copies it to the tiles (descriptor:
// block count | 0x209C000, control: (tiles - 1) << 9 | 0x100 | last word).
inline constexpr std::uint32_t autoloader_fifo_descriptor_flags = 0x2000000;
inline constexpr std::uint32_t autoloader_fifo_control_flags = 0x100100;
inline constexpr std::uint32_t autoloader_place_descriptor_flags = 0x209C000;
inline constexpr std::uint32_t autoloader_place_control_flags = 0x100;
inline constexpr unsigned autoloader_place_tile_shift = 9;
inline constexpr std::uint32_t autoloader_last_word_mask = 0x3F;
// The FIFO is flushed by a read of the control register after each
// 32-word group (word index with its five low bits set).
inline constexpr std::uint32_t autoloader_flush_group_mask = 0x1F;

// Host-sync (HSP) marks.
inline constexpr RegisterOffset hsp_mark{0x302C};
inline constexpr RegisterOffset hsp_sync_control{0x3030};
inline constexpr std::uint32_t hsp_mark_mask = 0xFFFF;
inline constexpr std::uint32_t hsp_mark_max = 0xFFFF;

// Loader setup register and the value it takes before tile images stream.
inline constexpr RegisterOffset loader_setup{0x3044};
inline constexpr std::uint32_t loader_setup_value = 0x800;

// Exchange buffers.
inline constexpr std::uint32_t xb_count = 16;
inline constexpr std::uint32_t xb_primary_count = 8;
inline constexpr std::uint32_t xb_primary_base = 0x5404;
inline constexpr std::uint32_t xb_secondary_base = 0x1B804;
inline constexpr std::uint32_t xb_stride = 0x400;
// Control value: 2 | r << 3 | r << 9 | r << 15 | r << 21, r the 6-bit
// request id; request id 63 is the loading configuration.
inline constexpr std::uint32_t xb_control_enable = 0x2;
inline constexpr std::uint32_t xb_request_mask = 0x3F;
inline constexpr std::uint32_t xb_loading_request = 63;

// Tile debug windows.
inline constexpr std::uint32_t tile_debug_base = 0x30000;
inline constexpr std::uint32_t tile_debug_stride = 64;
inline constexpr std::uint32_t tile_debug_register_size = 4;

namespace tdi {
inline constexpr TileDebugRegister context_states{0};
inline constexpr TileDebugRegister stop_mask{1};
inline constexpr TileDebugRegister instruction{3};
inline constexpr TileDebugRegister context{4};
inline constexpr TileDebugRegister release{6};
inline constexpr TileDebugRegister data{7};
inline constexpr TileDebugRegister status{8};
inline constexpr TileDebugRegister prepare{9};

inline constexpr std::uint32_t prepare_value = 6;
inline constexpr std::uint32_t status_busy = 0x8;
inline constexpr std::uint32_t status_error_mask = 0x7;

// Context states: two bits per context; 2 and 3 are stopped, 3 trapped.
inline constexpr std::uint32_t state_bits = 2;
inline constexpr std::uint32_t state_mask = 0x3;
inline constexpr std::uint32_t state_fields = 16;  // 32 bits of register 0
inline constexpr std::uint32_t stop_mask_bits = 32;
inline constexpr std::uint32_t state_stopped = 2;
inline constexpr std::uint32_t state_trapped = 3;
// The status read accepts contexts 0 to 6.
inline constexpr std::uint32_t status_context_max = 6;

// Instruction words: `get $m0, csr` then `put $dbgdata, $m0`.
inline constexpr std::uint32_t get_program_counter = 0x41000000;
inline constexpr std::uint32_t get_status = 0x41000001;
inline constexpr std::uint32_t put_debug_data = 0x43008070;
}  // namespace tdi

// Configuration-space offset of debug register r of physical tile t, in 64
// bits: tile and register numbers have 32 bits each, and an offset wrapped at
// 32 bits would land in another tile's window. The device refuses an offset
// beyond the configuration space before it becomes a RegisterOffset.
[[nodiscard]] constexpr std::uint64_t tile_debug(support::PhysicalTile tile, TileDebugRegister r) {
  return std::uint64_t{tile_debug_base} + std::uint64_t{tile_debug_stride} * tile.number() +
         std::uint64_t{tile_debug_register_size} * r.number();
}

}  // namespace ipu_driver::reg
