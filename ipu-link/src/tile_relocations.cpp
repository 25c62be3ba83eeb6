// Tile relocations. Each type derives the quantity it stores from the value,
// checking its requirements in a fixed order and reporting the number that
// failed at that moment (the value as passed, the distance from the image
// base, or the scaled field), then writes its field once. The partial-word
// types keep the instruction bits around the field, so they read the word
// first; all reads and writes are bounded by the buffer.

#include "ipu_link/relocation.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "link_error.hpp"
#include "support/bytes.hpp"

namespace ipu_elf {

namespace {

using detail::link_error;

// The quantity a type stores, derived from the value one requirement at a
// time. A requirement that fails keeps the number it examined for the
// message and turns the steps after it into no-ops, so the first failure is
// the one reported.
class Quantity {
 public:
  Quantity(std::uint32_t relocation, std::uint64_t value) : relocation_(relocation), v_(value) {}

  [[nodiscard]] Quantity multiple_of(std::uint64_t n) const { return require(v_ % n == 0); }

  // The distance from `base`, which the quantity must not be below.
  [[nodiscard]] Quantity from(std::uint64_t base) const {
    Quantity q = require(v_ >= base);
    if (!q.failed_) q.v_ -= base;
    return q;
  }

  // Rounded down.
  [[nodiscard]] Quantity divided_by(std::uint64_t n) const {
    Quantity q = *this;
    if (!q.failed_) q.v_ /= n;
    return q;
  }

  [[nodiscard]] Quantity scaled_down(std::uint64_t n) const { return multiple_of(n).divided_by(n); }

  // The quantity, when every requirement held and it fits a field of `bits`.
  [[nodiscard]] std::expected<std::uint64_t, ElfError> fitting(unsigned bits) const {
    if (failed_ || (bits < 64 && v_ >= std::uint64_t{1} << bits)) return unrepresentable();
    return v_;
  }

  [[nodiscard]] std::unexpected<ElfError> unrepresentable() const {
    return link_error(
        fmt::format("unrepresentable relocation type {} value 0x{:x}", relocation_, v_));
  }

 private:
  [[nodiscard]] Quantity require(bool holds) const {
    Quantity q = *this;
    q.failed_ = failed_ || !holds;
    return q;
  }

  std::uint32_t relocation_;
  std::uint64_t v_;
  bool failed_ = false;  // v_ is then the number that failed
};

[[nodiscard]] bool window_inside(std::size_t size, std::size_t offset, std::size_t length) {
  return !(offset > size || length > size - offset);
}

// The field writers check the quantity, then their window, and store in
// place; the window's message is that of `write` and `read_u32`.

// The single byte has no window of its own: a place past the end is
// reported like an unrepresentable value.
[[nodiscard]] std::expected<void, ElfError> write_u8(std::span<std::uint8_t> image,
                                                     std::size_t offset, const Quantity& q) {
  auto v = q.fitting(8);
  if (!v) return std::unexpected(std::move(v.error()));
  if (offset >= image.size()) return q.unrepresentable();
  image[offset] = static_cast<std::uint8_t>(*v);
  return {};
}

[[nodiscard]] std::expected<void, ElfError> write_u16(std::span<std::uint8_t> image,
                                                      std::size_t offset, const Quantity& q) {
  auto v = q.fitting(16);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!window_inside(image.size(), offset, 2)) return link_error("relocation outside section");
  support::store_le16(image.data() + offset, static_cast<std::uint16_t>(*v));
  return {};
}

[[nodiscard]] std::expected<void, ElfError> write_u32(std::span<std::uint8_t> image,
                                                      std::size_t offset, const Quantity& q) {
  auto v = q.fitting(32);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!window_inside(image.size(), offset, 4)) return link_error("relocation outside section");
  support::store_le32(image.data() + offset, static_cast<std::uint32_t>(*v));
  return {};
}

[[nodiscard]] std::expected<void, ElfError> write_u64(std::span<std::uint8_t> image,
                                                      std::size_t offset, const Quantity& q) {
  auto v = q.fitting(64);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!window_inside(image.size(), offset, 8)) return link_error("relocation outside section");
  support::store_le64(image.data() + offset, *v);
  return {};
}

// Replaces the bits of `mask` in the word at `offset` with `bits`.
[[nodiscard]] std::expected<void, ElfError> write_masked(std::span<std::uint8_t> image,
                                                         std::size_t offset, std::uint32_t mask,
                                                         std::uint32_t bits) {
  if (!window_inside(image.size(), offset, 4)) return link_error("relocation outside section");
  std::uint8_t* at = image.data() + offset;
  support::store_le32(at, (support::load_le32(at) & ~mask) | (bits & mask));
  return {};
}

// Bits 0 to `bits` - 1 of the word at `offset`.
[[nodiscard]] std::expected<void, ElfError> write_low_bits(std::span<std::uint8_t> image,
                                                           std::size_t offset, unsigned bits,
                                                           const Quantity& q) {
  auto v = q.fitting(bits);
  if (!v) return std::unexpected(std::move(v.error()));
  return write_masked(image, offset, (std::uint32_t{1} << bits) - 1,
                      static_cast<std::uint32_t>(*v));
}

// A 16-bit field around an instruction's register bits: bits 0-11 of the
// field stay in place and bits 12-15 move to bits 16-19 of the word.
[[nodiscard]] std::expected<void, ElfError> write_split16(std::span<std::uint8_t> image,
                                                          std::size_t offset, const Quantity& q) {
  auto v = q.fitting(16);
  if (!v) return std::unexpected(std::move(v.error()));
  const auto field = static_cast<std::uint32_t>(*v);
  return write_masked(image, offset, 0x000F0FFF, (field & 0xFFF) | (field >> 12) << 16);
}

}  // namespace

std::size_t relocation_field_width(std::uint32_t relocation) {
  switch (relocation) {
    case reloc::abs8: return 1;
    case reloc::abs16:
    case reloc::base16_div4:
    case reloc::abs16_div8:
    case reloc::abs16_div16:
    case reloc::abs16_div32: return 2;
    case reloc::abs20:
    case reloc::abs32:
    case reloc::abs18_div4:
    case reloc::abs19_div4:
    case reloc::base16_div4_split:
    case reloc::abs21: return 4;
    case reloc::abs64: return 8;
    default: return 0;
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
  const Quantity v{relocation, value};
  switch (relocation) {
    case reloc::none: return {};
    case reloc::abs8: return write_u8(image, offset, v);
    case reloc::abs16: return write_u16(image, offset, v);
    case reloc::abs20: return write_low_bits(image, offset, 20, v);
    case reloc::abs32: return write_u32(image, offset, v);
    case reloc::abs64: return write_u64(image, offset, v);
    case reloc::base16_div4: return write_u16(image, offset, v.from(image_base).scaled_down(4));
    case reloc::abs18_div4: return write_low_bits(image, offset, 18, v.scaled_down(4));
    case reloc::abs19_div4: return write_low_bits(image, offset, 19, v.scaled_down(4));
    case reloc::base16_div4_split:
      return write_split16(image, offset, v.multiple_of(4).from(image_base).divided_by(4));
    case reloc::abs16_div8: return write_u16(image, offset, v.scaled_down(8));
    case reloc::abs16_div16: return write_u16(image, offset, v.scaled_down(16));
    case reloc::abs16_div32: return write_u16(image, offset, v.scaled_down(32));
    case reloc::abs21: return write_low_bits(image, offset, 21, v);
    default:
      // 10 to 13 are reserved by the architecture; nothing above 17 exists.
      return link_error(fmt::format("unknown tile relocation {}", relocation));
  }
}

}  // namespace ipu_elf
