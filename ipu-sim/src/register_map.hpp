#pragma once
// The configuration space's register map, declared once: each register with
// behaviour is a row of offset, name, power-up content, whether the captured
// configuration's record for it is checked at the first autoloader job, and
// the handlers of its block for the host's reads and writes. Every other
// offset is a plain register of the captured configuration, and the debug
// windows of the tiles are one region handed to the tile debug block.
//
//   offset           name                    block
//   0x02000          CCSR                    exchange fabric
//   0x02068          autoloader control      autoloader
//   0x0206C          autoloader descriptor   autoloader
//   0x02070          autoloader data         autoloader (write only)
//   0x0302C          host-sync mark          host sync
//   0x03030          host-sync control       host sync
//   0x03044          loader setup            bootloader side (read at a batch)
//   0x05404 + 0x400i exchange buffer i       exchange fabric (i = 0..7)
//   0x1B804 + 0x400i exchange buffer 8 + i   exchange fabric (i = 0..7)
//   0x30000 + 64t    debug window of tile t  tile debug
//   any other        a plain register        captured configuration

#include <cstdint>
#include <span>
#include <string_view>

#include "ipu_sim/hardware.hpp"
#include "ipu_sim/simulated_c600.hpp"

namespace ipu_sim {

using Card = SimulatedC600::Card;

struct Register {
  std::uint32_t offset = 0;
  std::string_view name;
  std::uint32_t reset = 0;  // its content at power-up
  // The first autoloader job checks that a record of the captured
  // configuration for this register is in place; the host-sync and
  // autoloader registers belong to the load protocol and are skipped.
  bool captured = true;
  // No read handler: a read returns the content.
  std::uint32_t (*read)(Card& card, std::uint32_t offset) = nullptr;
  void (*write)(Card& card, std::uint32_t offset, std::uint32_t value) = nullptr;
};

// The registers with behaviour, in ascending offset order.
[[nodiscard]] std::span<const Register> registers();
// The row of `offset`, or the plain register's for an offset without one
// (offset aligned and inside the window, outside the debug windows).
[[nodiscard]] const Register& register_at(std::uint32_t offset);

[[nodiscard]] constexpr bool in_tile_debug_windows(std::uint32_t offset) {
  return offset >= hw::tile_debug_base &&
         offset < hw::tile_debug_base + hw::tile_debug_stride * tile_count;
}

// The host's access to the configuration space, by offset (already checked:
// aligned, inside the window).
[[nodiscard]] std::uint32_t read_register(Card& card, std::uint32_t offset);
void write_register(Card& card, std::uint32_t offset, std::uint32_t value);

}  // namespace ipu_sim
