#pragma once
// Tile relocations: writing one resolved relocation into a linked image.
// The linker has already computed the value (target plus addend, never
// negative) and the place (a byte offset into the buffer it passes); this
// header owns the table of relocation types, their ranges, scaling and bit
// fields. Every field is little-endian.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "ipu_elf/error.hpp"

namespace ipu_elf {

// The tile relocation types of machine 248, by their ELF r_type numbers. A
// name says where the value goes and how it is derived:
//   absN       the value itself in an N-bit field;
//   baseN      the value's distance from the image base in an N-bit field;
//   _divK      divided by K, which it must be a multiple of;
//   _split     the 16-bit field split around an instruction's register bits.
// The 18- to 21-bit fields are the low bits of a 32-bit word and the split
// field lies in bits 0-11 and 16-19 of one; the word's other bits are kept.
// Types 10 to 13 are reserved and nothing above 17 exists.
namespace reloc {
inline constexpr std::uint32_t none = 0;         // nothing is read or written
inline constexpr std::uint32_t abs8 = 1;         // the byte at the place
inline constexpr std::uint32_t abs16 = 2;        // a halfword
inline constexpr std::uint32_t abs20 = 3;        // bits 0-19 of a word
inline constexpr std::uint32_t abs32 = 4;        // a word
inline constexpr std::uint32_t abs64 = 5;        // a doubleword
inline constexpr std::uint32_t base16_div4 = 6;  // a halfword
inline constexpr std::uint32_t abs18_div4 = 7;   // bits 0-17 of a word
inline constexpr std::uint32_t abs19_div4 = 8;   // bits 0-18 of a word
// Bits 0-11 of the field in bits 0-11 of the word, bits 12-15 in bits 16-19.
// The value must be a multiple of 4, the base need not be: the distance is
// rounded down.
inline constexpr std::uint32_t base16_div4_split = 9;
inline constexpr std::uint32_t abs16_div8 = 14;   // a halfword
inline constexpr std::uint32_t abs16_div16 = 15;  // a halfword
inline constexpr std::uint32_t abs16_div32 = 16;  // a halfword
inline constexpr std::uint32_t abs21 = 17;        // bits 0-20 of a word
}  // namespace reloc

// Stores `value` at `offset` of `image` as relocation type `relocation`
// requires. `image_base` is the base the base-relative types subtract.
// Every check precedes the single write, so on failure the image is
// unchanged.
[[nodiscard]] std::expected<void, ElfError> apply_relocation(std::span<std::uint8_t> image,
                                                             std::size_t offset,
                                                             std::uint32_t relocation,
                                                             std::uint64_t value,
                                                             std::uint32_t image_base);

// The number of bytes from a relocation's offset that type `relocation`
// may read or write: 0 for `reloc::none` and for types that do not exist.
[[nodiscard]] std::size_t relocation_field_width(std::uint32_t relocation);

// The little-endian word at bytes offset..offset+3 of `image`.
[[nodiscard]] std::expected<std::uint32_t, ElfError> read_u32(std::span<const std::uint8_t> image,
                                                              std::size_t offset);

// Copies `bytes` into `image` at `offset`; nothing is written unless the whole
// window lies inside the image.
[[nodiscard]] std::expected<void, ElfError> write(std::span<std::uint8_t> image, std::size_t offset,
                                                  std::span<const std::uint8_t> bytes);

}  // namespace ipu_elf
