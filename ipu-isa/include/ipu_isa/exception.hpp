#pragma once
// Tile exception codes, as a context status word carries them in bits 7..4.
// The numbering is the architecture's: the driver decodes the same field.

#include <cstdint>
#include <string_view>

namespace ipu_isa {

enum class TileException : std::uint8_t {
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

// "TEXCPT_PBRK0" and friends.
[[nodiscard]] std::string_view architecture_name(TileException exception);

// The status word of a context stopped by `exception` (the code in bits 7..4).
[[nodiscard]] constexpr std::uint32_t status_word(TileException exception) {
  return std::uint32_t{static_cast<std::uint8_t>(exception)} << 4;
}

[[nodiscard]] constexpr TileException exception_from_status(std::uint32_t status) {
  return static_cast<TileException>((status >> 4) & 0xF);
}

}  // namespace ipu_isa
