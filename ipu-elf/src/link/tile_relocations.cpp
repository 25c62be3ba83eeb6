// Tile relocations. Each type checks its requirements in a fixed order and
// reports the quantity that failed at that moment (the value as passed, the
// distance from the image base, or the scaled field), then writes its field
// once. The partial-word types keep the instruction bits around the field, so
// they read the word first; all reads and writes are bounded by the buffer.

#include "ipu_elf/relocation.hpp"

#include <array>

#include <fmt/format.h>

#include "link_error.hpp"
#include "support/bytes.hpp"

namespace ipu_elf {

namespace {

using detail::link_error;

[[nodiscard]] std::unexpected<ElfError> unrepresentable(std::uint32_t relocation,
                                                        std::uint64_t quantity) {
  return link_error(
      fmt::format("unrepresentable relocation type {} value 0x{:x}", relocation, quantity));
}

[[nodiscard]] bool window_inside(std::size_t size, std::size_t offset, std::size_t length) {
  return !(offset > size || length > size - offset);
}

// The field writers check their window once and store in place; the
// message is that of `write` and `read_u32`.
[[nodiscard]] std::expected<void, ElfError> write_u16(std::span<std::uint8_t> image,
                                                      std::size_t offset, std::uint64_t v) {
  if (!window_inside(image.size(), offset, 2)) return link_error("relocation outside section");
  support::store_le16(image.data() + offset, static_cast<std::uint16_t>(v));
  return {};
}

[[nodiscard]] std::expected<void, ElfError> write_u32(std::span<std::uint8_t> image,
                                                      std::size_t offset, std::uint64_t v) {
  if (!window_inside(image.size(), offset, 4)) return link_error("relocation outside section");
  support::store_le32(image.data() + offset, static_cast<std::uint32_t>(v));
  return {};
}

[[nodiscard]] std::expected<void, ElfError> write_u64(std::span<std::uint8_t> image,
                                                      std::size_t offset, std::uint64_t v) {
  if (!window_inside(image.size(), offset, 8)) return link_error("relocation outside section");
  support::store_le64(image.data() + offset, v);
  return {};
}

// Replaces the bits of `mask` in the word at `offset` with `bits`.
[[nodiscard]] std::expected<void, ElfError> write_field(std::span<std::uint8_t> image,
                                                        std::size_t offset, std::uint32_t mask,
                                                        std::uint64_t bits) {
  if (!window_inside(image.size(), offset, 4)) return link_error("relocation outside section");
  std::uint8_t* at = image.data() + offset;
  support::store_le32(at, (support::load_le32(at) & ~mask) | (static_cast<std::uint32_t>(bits) & mask));
  return {};
}

// Types 14 to 16 store an address scaled down by 8, 16 or 32 in a halfword.
[[nodiscard]] std::expected<void, ElfError> write_scaled_u16(std::span<std::uint8_t> image,
                                                             std::size_t offset,
                                                             std::uint32_t relocation,
                                                             std::uint64_t value,
                                                             std::uint64_t scale) {
  if (value % scale != 0) return unrepresentable(relocation, value);
  const std::uint64_t v = value / scale;
  if (v > 0xFFFF) return unrepresentable(relocation, v);
  return write_u16(image, offset, v);
}

// Type 9 splits a 16-bit word offset from the image base: bits 0-11 stay in
// place and bits 12-15 move to 16-19, around the instruction's register field.
[[nodiscard]] std::uint64_t split_field(std::uint64_t v) {
  return (v & 0xFFF) | ((v >> 12) & 0xF) << 16;
}

}  // namespace

std::size_t relocation_field_width(std::uint32_t relocation) {
  switch (relocation) {
    case 1:
      return 1;
    case 2:
    case 6:
    case 14:
    case 15:
    case 16:
      return 2;
    case 3:
    case 4:
    case 7:
    case 8:
    case 9:
    case 17:
      return 4;
    case 5:
      return 8;
    default:
      return 0;
  }
}

std::expected<std::uint32_t, ElfError> read_u32(std::span<const std::uint8_t> image,
                                                std::size_t offset) {
  if (!window_inside(image.size(), offset, 4)) return link_error("relocation outside section");
  return support::load_le32(image.data() + offset);
}

std::expected<void, ElfError> write(std::span<std::uint8_t> image, std::size_t offset,
                                    std::span<const std::uint8_t> bytes) {
  if (!window_inside(image.size(), offset, bytes.size())) {
    return link_error("relocation outside section");
  }
  std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
  return {};
}

std::expected<void, ElfError> apply_relocation(std::span<std::uint8_t> image, std::size_t offset,
                                               std::uint32_t relocation, std::uint64_t value,
                                               std::uint32_t image_base) {
  const std::uint64_t base = image_base;
  switch (relocation) {
    case 0:
      return {};
    case 1:
      if (value > 0xFF) return unrepresentable(relocation, value);
      // The single byte has no window of its own: a place past the end is
      // reported like an unrepresentable value.
      if (offset >= image.size()) return unrepresentable(relocation, value);
      image[offset] = static_cast<std::uint8_t>(value);
      return {};
    case 2:
      if (value > 0xFFFF) return unrepresentable(relocation, value);
      return write_u16(image, offset, value);
    case 3:
      if (value >= (std::uint64_t{1} << 20)) return unrepresentable(relocation, value);
      return write_field(image, offset, 0x000FFFFF, value);
    case 4:
      if (value > 0xFFFFFFFF) return unrepresentable(relocation, value);
      return write_u32(image, offset, value);
    case 5:
      return write_u64(image, offset, value);
    case 6: {
      if (value < base) return unrepresentable(relocation, value);
      const std::uint64_t distance = value - base;
      if (distance % 4 != 0) return unrepresentable(relocation, distance);
      const std::uint64_t v = distance / 4;
      if (v > 0xFFFF) return unrepresentable(relocation, v);
      return write_u16(image, offset, v);
    }
    case 7: {
      if (value % 4 != 0) return unrepresentable(relocation, value);
      const std::uint64_t v = value / 4;
      if (v >= (std::uint64_t{1} << 18)) return unrepresentable(relocation, v);
      return write_field(image, offset, 0x0003FFFF, v);
    }
    case 8: {
      if (value % 4 != 0) return unrepresentable(relocation, value);
      const std::uint64_t v = value / 4;
      if (v >= (std::uint64_t{1} << 19)) return unrepresentable(relocation, v);
      return write_field(image, offset, 0x0007FFFF, v);
    }
    case 9: {
      if (value % 4 != 0) return unrepresentable(relocation, value);
      if (value < base) return unrepresentable(relocation, value);
      const std::uint64_t v = (value - base) / 4;
      if (v > 0xFFFF) return unrepresentable(relocation, v);
      return write_field(image, offset, 0x000F0FFF, split_field(v));
    }
    case 14:
      return write_scaled_u16(image, offset, relocation, value, 8);
    case 15:
      return write_scaled_u16(image, offset, relocation, value, 16);
    case 16:
      return write_scaled_u16(image, offset, relocation, value, 32);
    case 17:
      if (value >= (std::uint64_t{1} << 21)) return unrepresentable(relocation, value);
      return write_field(image, offset, 0x001FFFFF, value);
    default:
      // 10 to 13 are reserved by the architecture; nothing above 17 exists.
      return link_error(fmt::format("unknown tile relocation {}", relocation));
  }
}

}  // namespace ipu_elf
