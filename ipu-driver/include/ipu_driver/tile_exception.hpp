#pragma once
// The exception kind of a tile context, bits 7..4 of its status word.

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace ipu_driver {

class TileException {
 public:
  // In declared order; every 4-bit value has a variant.
  enum Kind : std::uint8_t {
    None = 0,
    RetirementBreak = 1,
    PatchedBreak0 = 2,
    PatchedBreak1 = 3,
    BreakOnSync = 4,
    FloatingPoint = 5,
    MemoryConflict = 6,
    InvalidExchangeConfiguration = 7,
    InvalidMemoryAddress = 8,
    InvalidOperand = 9,
    InvalidProgramCounter = 10,
    DataBreak = 11,
    InvalidInstruction = 12,
    ExchangeError = 13,
    MemoryError = 14,
    InstructionBreak = 15,
  };

  // A kind is an exception.
  constexpr TileException(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] static constexpr TileException from_status(std::uint32_t status) {
    return TileException(static_cast<Kind>((status >> 4) & 0xF));
  }

  [[nodiscard]] constexpr Kind kind() const { return kind_; }
  [[nodiscard]] constexpr std::uint8_t value() const { return kind_; }
  // "TEXCPT_PBRK0" and the other architecture names.
  [[nodiscard]] std::string_view architecture_name() const;

  friend constexpr bool operator==(TileException, TileException) = default;

 private:
  Kind kind_;
};

}  // namespace ipu_driver

template <>
struct fmt::formatter<ipu_driver::TileException> : fmt::formatter<std::string_view> {
  auto format(ipu_driver::TileException exception, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(exception.architecture_name(), context);
  }
};
