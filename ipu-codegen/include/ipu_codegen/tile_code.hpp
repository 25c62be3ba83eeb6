#pragma once
// TileCode: the growing buffer of supervisor instruction words that all tile
// code generation writes into. Each method appends one instruction (or a short
// fixed sequence) through the encoders of ipu_exchange and turns a refusal into
// CodegenError::Exchange. The code is position-dependent: word i lies at the
// placement address plus 4 * i, and callers pass that address to `address`.
// A failing multi-word method may leave its first words behind; callers
// abandon the whole buffer on any error.

#include <cstdint>
#include <expected>
#include <vector>

#include "ipu_codegen/error.hpp"

namespace ipu_codegen {

using Register = std::uint8_t;

class TileCode {
 public:
  using Status = std::expected<void, CodegenError>;

  std::vector<std::uint32_t> words;

  // Appends `word` unchanged.
  void instruction(std::uint32_t word) { words.push_back(word); }

  // Loads a 32-bit constant: one setzi below 0x100000, else setzi of the top
  // 20 bits, shl by 12, add of the low 12 bits.
  [[nodiscard]] Status setzi(Register reg, std::uint32_t value);
  [[nodiscard]] Status add_immediate(Register destination, Register source, std::int32_t immediate);
  // Adds `value` to `reg` in chunks of at most 0x7FFF (nothing for 0).
  [[nodiscard]] Status add_unsigned(Register reg, std::uint32_t value);
  [[nodiscard]] Status brz(Register reg, std::uint32_t target);
  [[nodiscard]] Status call(std::uint32_t target, Register link);
  // setzi $m0 then br $m0: clobbers $m0.
  [[nodiscard]] Status jump(std::uint32_t target);
  [[nodiscard]] Status ld32(Register destination, Register base, Register delta,
                            std::uint16_t word_offset);
  [[nodiscard]] Status st32(Register source, Register base, Register delta,
                            std::uint16_t word_offset);
  [[nodiscard]] Status put_special(std::uint8_t special, Register reg);

  // Where the next word will lie when the code is placed at `base`.
  [[nodiscard]] std::expected<std::uint32_t, CodegenError> address(std::uint32_t base) const;

  friend bool operator==(const TileCode&, const TileCode&) = default;
};

}  // namespace ipu_codegen
