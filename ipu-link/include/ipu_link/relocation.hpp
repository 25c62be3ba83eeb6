#pragma once
// Tile relocations: writing one resolved relocation into a linked image.
// The linker has already computed the value (target plus addend, never
// negative) and the place (a byte offset into the buffer it passes); this
// header owns the table of relocation types: one row per type with its ELF
// number, its name, the field it writes and how the stored quantity is
// derived from the value. Every field is little-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "ipu_elf/error.hpp"

namespace ipu_elf {

// The tile relocation types of machine 248, by their ELF r_type numbers. An
// object may carry any number; only the ones in `kRelocationTypes` exist
// (10 to 13 are reserved, nothing above 17 is defined).
enum class RelocationType : std::uint32_t {
  none = 0,
  abs8 = 1,
  abs16 = 2,
  abs20 = 3,
  abs32 = 4,
  abs64 = 5,
  base16_div4 = 6,
  abs18_div4 = 7,
  abs19_div4 = 8,
  base16_div4_split = 9,
  abs16_div8 = 14,
  abs16_div16 = 15,
  abs16_div32 = 16,
  abs21 = 17,
};

// Where a type's quantity goes.
enum class RelocationField : std::uint8_t {
  None,        // nothing is read or written, not even the place
  Byte,        // the byte at the place
  Halfword,    // 16 bits
  Word,        // 32 bits
  Doubleword,  // 64 bits
  LowBits,     // bits 0 to `bits` - 1 of a word; the word's other bits are kept
  // The 16-bit quantity split around an instruction's register bits: its
  // bits 0-11 in bits 0-11 of the word, its bits 12-15 in bits 16-19; the
  // word's other bits are kept.
  Split16,
};

// How a type derives the quantity it stores from the value. Each checks its
// requirements in the order named, and a failure reports the number
// examined at that moment.
enum class RelocationQuantity : std::uint8_t {
  Value,  // the value itself
  // The value, which must be a multiple of the scale, divided by it.
  Scaled,
  // The distance from the image base (the value must not be below it),
  // which must be a multiple of the scale, divided by it.
  BaseScaled,
  // The value must be a multiple of the scale and not below the image base;
  // the distance from the base divided by the scale, rounded down (the base
  // need not be a multiple of it).
  AlignedBaseScaled,
};

struct RelocationTypeInfo {
  RelocationType type;
  std::string_view name;  // as messages name the type
  RelocationField field;
  unsigned bits;  // of the field the quantity must fit
  RelocationQuantity quantity;
  std::uint32_t scale;  // 1 for the unscaled types

  // The bytes from the place that the type reads or writes.
  [[nodiscard]] constexpr std::size_t width() const {
    switch (field) {
      case RelocationField::None: return 0;
      case RelocationField::Byte: return 1;
      case RelocationField::Halfword: return 2;
      case RelocationField::Word:
      case RelocationField::LowBits:
      case RelocationField::Split16: return 4;
      case RelocationField::Doubleword: return 8;
    }
    return 0;
  }
};

// The names say where the value goes and how it is derived: absN the value
// itself in an N-bit field, baseN its distance from the image base, _divK
// divided by K, _split the split field. Columns: type, name, field, bits,
// quantity, scale.
namespace relocation_table {
using enum RelocationType;
using enum RelocationField;
using enum RelocationQuantity;
// clang-format off
inline constexpr std::array<RelocationTypeInfo, 14> kRelocationTypes = {{
    {none,              "R_IPU_NONE",              None,       0,  Value,             1},
    {abs8,              "R_IPU_ABS8",              Byte,       8,  Value,             1},
    {abs16,             "R_IPU_ABS16",             Halfword,   16, Value,             1},
    {abs20,             "R_IPU_ABS20",             LowBits,    20, Value,             1},
    {abs32,             "R_IPU_ABS32",             Word,       32, Value,             1},
    {abs64,             "R_IPU_ABS64",             Doubleword, 64, Value,             1},
    {base16_div4,       "R_IPU_BASE16_DIV4",       Halfword,   16, BaseScaled,        4},
    {abs18_div4,        "R_IPU_ABS18_DIV4",        LowBits,    18, Scaled,            4},
    {abs19_div4,        "R_IPU_ABS19_DIV4",        LowBits,    19, Scaled,            4},
    {base16_div4_split, "R_IPU_BASE16_DIV4_SPLIT", Split16,    16, AlignedBaseScaled, 4},
    {abs16_div8,        "R_IPU_ABS16_DIV8",        Halfword,   16, Scaled,            8},
    {abs16_div16,       "R_IPU_ABS16_DIV16",       Halfword,   16, Scaled,            16},
    {abs16_div32,       "R_IPU_ABS16_DIV32",       Halfword,   16, Scaled,            32},
    {abs21,             "R_IPU_ABS21",             LowBits,    21, Value,             1},
}};
// clang-format on
}  // namespace relocation_table
using relocation_table::kRelocationTypes;

// The row of a type, or null for a number that names no type.
[[nodiscard]] const RelocationTypeInfo* relocation_type_info(RelocationType type);

// The type's name ("R_IPU_ABS16"), or "type N" for a number that names none.
[[nodiscard]] std::string relocation_type_name(RelocationType type);

// The ELF r_type number of a type.
[[nodiscard]] constexpr std::uint32_t relocation_number(RelocationType type) {
  return static_cast<std::uint32_t>(type);
}

// One relocation as the linker resolved it.
struct ResolvedRelocation {
  std::size_t offset = 0;  // the place: a byte offset into the image
  RelocationType type = RelocationType::none;
  std::uint64_t value = 0;  // target plus addend
};

// Stores the relocation's value at its place in `image` as its type
// requires. `image_base` is the base the base-relative types subtract.
// Every check precedes the single write, so on failure the image is
// unchanged.
[[nodiscard]] std::expected<void, ElfError> apply_relocation(std::span<std::uint8_t> image,
                                                             const ResolvedRelocation& relocation,
                                                             std::uint32_t image_base);

// The number of bytes from a relocation's offset that its type may read or
// write: 0 for `none` and for numbers that name no type.
[[nodiscard]] std::size_t relocation_field_width(RelocationType type);

// The little-endian word at bytes offset..offset+3 of `image`.
[[nodiscard]] std::expected<std::uint32_t, ElfError> read_u32(std::span<const std::uint8_t> image,
                                                              std::size_t offset);

// Copies `bytes` into `image` at `offset`; nothing is written unless the whole
// window lies inside the image.
[[nodiscard]] std::expected<void, ElfError> write(std::span<std::uint8_t> image, std::size_t offset,
                                                  std::span<const std::uint8_t> bytes);

}  // namespace ipu_elf
