#pragma once
// The secondary bootloader image of the substitute SDK, as the simulated card
// checks it: an ELF32 executable of machine 248 with one PT_LOAD segment at
// 0x4c000 of at most 4096 bytes, whose first bytes are the signature below.
// The signature is four `sync` words (no effect when executed) whose
// immediates spell "KOR", "VAN", "BOO", "T21", so the segment reads
// "KOR@VAN@BOO@T21@" in memory. It ends where application images begin: the
// entry stub of every tile sits at 0x4c010.

#include <array>
#include <cstddef>
#include <cstdint>

namespace ipu_sdk {

inline constexpr std::uint32_t bootloader_load_address = 0x4C000;
inline constexpr std::size_t bootloader_max_size = 4096;
inline constexpr char bootloader_entry_symbol[] = "tile_bootloader_start";
inline constexpr char bootloader_file_name[] = "tile_bootloader_cc_dbg_ipu21.elf";

inline constexpr std::array<std::uint32_t, 4> bootloader_signature_words = {
    0x40524F4B,  // sync 0x524f4b: "KOR"
    0x404E4156,  // sync 0x4e4156: "VAN"
    0x404F4F42,  // sync 0x4f4f42: "BOO"
    0x40313254,  // sync 0x313254: "T21"
};

// The same signature as the segment's first 16 bytes (words little-endian).
inline constexpr std::array<std::uint8_t, 16> bootloader_signature = [] {
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 16; ++i) {
    bytes[i] = static_cast<std::uint8_t>(bootloader_signature_words[i / 4] >> (8 * (i % 4)));
  }
  return bytes;
}();

}  // namespace ipu_sdk
