#pragma once
// The C600's layout as the product sees it, one number each: its tiles, the
// memory window of a tile, where the autoloader puts the secondary
// bootloader and where the bootloader starts every tile, and the size of the
// configuration space. Code generation, the package, the linker's layout, the
// driver and the command all take these numbers from here; the simulated
// card and the substitute SDK keep their own, written from the hardware's
// side, so that a wrong number here fails against them.

#include <cstdint>

namespace support::c600 {

// The processor's tiles, 23 physical rows of 64.
inline constexpr std::uint16_t tile_count = 1472;
inline constexpr std::uint32_t row_tiles = 64;
inline constexpr std::uint32_t rows = 23;
static_assert(row_tiles * rows == tile_count);

// One tile's memory, [tile_memory_base, tile_memory_end) on every tile.
inline constexpr std::uint32_t tile_memory_base = 0x4C000;
inline constexpr std::uint32_t tile_memory_end = 0xE8000;
inline constexpr std::uint32_t tile_memory_bytes = tile_memory_end - tile_memory_base;

// The autoloader places the secondary bootloader at the start of tile
// memory; the bootloader copies each tile's image to the entry stub, right
// after its own first 16 bytes, and starts the tile there.
inline constexpr std::uint32_t bootloader_address = tile_memory_base;
inline constexpr std::uint32_t entry_stub = 0x4C010;

// The configuration space, the BAR the device file maps.
inline constexpr std::uint32_t config_space_bytes = 0x80000;

}  // namespace support::c600
