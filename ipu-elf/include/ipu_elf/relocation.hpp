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

// Stores `value` at `offset` of `image` as relocation type `relocation`
// requires. `image_base` is the base the base-relative types (6 and 9)
// subtract. Every check precedes the single write, so on failure the image is
// unchanged.
[[nodiscard]] std::expected<void, ElfError> apply_relocation(std::span<std::uint8_t> image,
                                                             std::size_t offset,
                                                             std::uint32_t relocation,
                                                             std::uint64_t value,
                                                             std::uint32_t image_base);

// The number of bytes from a relocation's offset that type `relocation`
// may read or write: 0 for type 0 and for types that do not exist.
[[nodiscard]] std::size_t relocation_field_width(std::uint32_t relocation);

// The little-endian word at bytes offset..offset+3 of `image`.
[[nodiscard]] std::expected<std::uint32_t, ElfError> read_u32(std::span<const std::uint8_t> image,
                                                              std::size_t offset);

// Copies `bytes` into `image` at `offset`; nothing is written unless the whole
// window lies inside the image.
[[nodiscard]] std::expected<void, ElfError> write(std::span<std::uint8_t> image, std::size_t offset,
                                                  std::span<const std::uint8_t> bytes);

}  // namespace ipu_elf
