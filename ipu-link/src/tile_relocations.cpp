// Tile relocations, driven by the table of types. Each type derives the
// quantity it stores from the value as its row says, checking its
// requirements in a fixed order and reporting the number that failed at that
// moment (the value as passed, the distance from the image base, or the
// scaled field), then writes its field once. The partial-word fields keep
// the instruction bits around them, so they read the word first; all reads
// and writes are bounded by the buffer.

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
  Quantity(RelocationType type, std::uint64_t value) : type_(type), v_(value) {}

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
    return link_error(fmt::format("unrepresentable relocation type {} value 0x{:x}",
                                  relocation_number(type_), v_));
  }

 private:
  [[nodiscard]] Quantity require(bool holds) const {
    Quantity q = *this;
    q.failed_ = failed_ || !holds;
    return q;
  }

  RelocationType type_;
  std::uint64_t v_;
  bool failed_ = false;  // v_ is then the number that failed
};

[[nodiscard]] bool window_inside(std::size_t size, std::size_t offset, std::size_t length) {
  return !(offset > size || length > size - offset);
}

// The quantity a row derives from the value.
[[nodiscard]] Quantity derive(const RelocationTypeInfo& row, const Quantity& value,
                              std::uint32_t image_base) {
  switch (row.quantity) {
    case RelocationQuantity::Value: return value;
    case RelocationQuantity::Scaled: return value.scaled_down(row.scale);
    case RelocationQuantity::BaseScaled: return value.from(image_base).scaled_down(row.scale);
    case RelocationQuantity::AlignedBaseScaled:
      return value.multiple_of(row.scale).from(image_base).divided_by(row.scale);
  }
  return value;
}

// Replaces the bits of `mask` in the word at `at` with `bits`.
void store_masked(std::uint8_t* at, std::uint32_t mask, std::uint32_t bits) {
  support::store_le32(at, (support::load_le32(at) & ~mask) | (bits & mask));
}

// Writes a quantity that fits its field; the window's message is that of
// `write` and `read_u32`. The single byte has no window of its own: a place
// past the end is reported like an unrepresentable value.
[[nodiscard]] std::expected<void, ElfError> store(const RelocationTypeInfo& row,
                                                  std::span<std::uint8_t> image, std::size_t offset,
                                                  const Quantity& q, std::uint64_t v) {
  if (row.field == RelocationField::Byte) {
    if (offset >= image.size()) return q.unrepresentable();
    image[offset] = static_cast<std::uint8_t>(v);
    return {};
  }
  if (!window_inside(image.size(), offset, row.width())) {
    return link_error("relocation outside section");
  }
  std::uint8_t* at = image.data() + offset;
  const auto word = static_cast<std::uint32_t>(v);
  switch (row.field) {
    case RelocationField::None:
    case RelocationField::Byte: break;
    case RelocationField::Halfword: support::store_le16(at, static_cast<std::uint16_t>(v)); break;
    case RelocationField::Word: support::store_le32(at, word); break;
    case RelocationField::Doubleword: support::store_le64(at, v); break;
    case RelocationField::LowBits:
      store_masked(at, (std::uint32_t{1} << row.bits) - 1, word);
      break;
    case RelocationField::Split16:
      store_masked(at, 0x000F0FFF, (word & 0xFFF) | (word >> 12) << 16);
      break;
  }
  return {};
}

// The rows by number, for the numbers up to the highest type.
constexpr std::size_t kTypeNumbers = 18;
constexpr std::array<const RelocationTypeInfo*, kTypeNumbers> rows_by_number() {
  std::array<const RelocationTypeInfo*, kTypeNumbers> rows{};
  for (const RelocationTypeInfo& row : kRelocationTypes) rows[relocation_number(row.type)] = &row;
  return rows;
}
constexpr std::array<const RelocationTypeInfo*, kTypeNumbers> kRowsByNumber = rows_by_number();

}  // namespace

const RelocationTypeInfo* relocation_type_info(RelocationType type) {
  const std::uint32_t number = relocation_number(type);
  return number < kRowsByNumber.size() ? kRowsByNumber[number] : nullptr;
}

std::string relocation_type_name(RelocationType type) {
  const RelocationTypeInfo* row = relocation_type_info(type);
  if (row == nullptr) return fmt::format("type {}", relocation_number(type));
  return std::string(row->name);
}

std::size_t relocation_field_width(RelocationType type) {
  const RelocationTypeInfo* row = relocation_type_info(type);
  return row != nullptr ? row->width() : 0;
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

std::expected<void, ElfError> apply_relocation(std::span<std::uint8_t> image,
                                               const ResolvedRelocation& relocation,
                                               std::uint32_t image_base) {
  const RelocationTypeInfo* row = relocation_type_info(relocation.type);
  if (row == nullptr) {
    return link_error(
        fmt::format("unknown tile relocation {}", relocation_number(relocation.type)));
  }
  if (row->field == RelocationField::None) return {};
  const Quantity q = derive(*row, Quantity{relocation.type, relocation.value}, image_base);
  auto v = q.fitting(row->bits);
  if (!v) return std::unexpected(std::move(v.error()));
  return store(*row, image, relocation.offset, q, *v);
}

}  // namespace ipu_elf
