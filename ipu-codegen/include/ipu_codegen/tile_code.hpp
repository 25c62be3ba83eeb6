#pragma once
// TileCode: the growing buffer of supervisor instruction words that all tile
// code generation writes into. Each method appends one instruction (or a short
// fixed sequence) through the encoders of ipu_exchange and turns a refusal into
// CodegenError::Exchange. The code is position-dependent: word i lies at the
// placement address plus 4 * i, and callers pass that address to `address`.
// A failing multi-word method may leave its first words behind; callers
// abandon the whole buffer on any error.

#include <concepts>
#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "ipu_codegen/error.hpp"
#include "ipu_exchange/instructions.hpp"
#include "support/checked.hpp"
#include "support/error.hpp"

namespace ipu_codegen {

namespace detail {
// Not constexpr on purpose: a register literal beyond $m15 reaches this call
// in its constant evaluation, which makes it a compile error.
inline std::uint8_t register_literal_out_of_range() { return 0; }

// Whether `number` names one of the tile's sixteen $m registers.
constexpr bool is_m_register(std::integral auto number) {
  return std::cmp_greater_equal(number, 0) &&
         std::cmp_less(number, ipu_exchange::words::register_count);
}
}  // namespace detail

// A supervisor register, $m0 to $m15, by number. TileCode's methods take
// registers next to immediates, word offsets and special-register numbers,
// all small unsigned numbers, so a register is a type of its own that no
// integer becomes implicitly; and it holds only the sixteen registers the
// tile has, so that no method can be handed one the encoders would refuse.
class MRegister {
 public:
  // The registers generated code uses are literals, checked while compiling.
  consteval explicit MRegister(int literal)
      : number_(detail::is_m_register(literal) ? static_cast<std::uint8_t>(literal)
                                               : detail::register_literal_out_of_range()) {}

  // A computed register number, such as the n-th argument register; one
  // beyond $m15 is refused.
  [[nodiscard]] static constexpr std::expected<MRegister, support::ConversionError> from(
      std::integral auto number) {
    if (!detail::is_m_register(number)) return std::unexpected(support::ConversionError{});
    return MRegister(Checked{}, static_cast<std::uint8_t>(number));
  }

  [[nodiscard]] constexpr std::uint8_t number() const { return number_; }

  friend constexpr bool operator==(MRegister, MRegister) = default;

 private:
  struct Checked {};
  constexpr MRegister(Checked, std::uint8_t number) : number_(number) {}

  std::uint8_t number_;
};

class TileCode {
 public:
  using Status = std::expected<void, CodegenError>;

  std::vector<std::uint32_t> words;

  // Appends `word` unchanged.
  void instruction(std::uint32_t word) { words.push_back(word); }

  // Loads a 32-bit constant: one setzi below 0x100000, else setzi of the top
  // 20 bits, shl by 12, add of the low 12 bits.
  [[nodiscard]] Status setzi(MRegister reg, std::uint32_t value);
  [[nodiscard]] Status add_immediate(MRegister destination, MRegister source,
                                     std::int32_t immediate);
  // Adds `value` to `reg` in chunks of at most 0x7FFF (nothing for 0).
  [[nodiscard]] Status add_unsigned(MRegister reg, std::uint32_t value);
  [[nodiscard]] Status brz(MRegister reg, std::uint32_t target);
  [[nodiscard]] Status call(std::uint32_t target, MRegister link);
  // setzi $m0 then br $m0: clobbers $m0.
  [[nodiscard]] Status jump(std::uint32_t target);
  [[nodiscard]] Status ld32(MRegister destination, MRegister base, MRegister delta,
                            std::uint16_t word_offset);
  [[nodiscard]] Status st32(MRegister source, MRegister base, MRegister delta,
                            std::uint16_t word_offset);
  [[nodiscard]] Status put_special(std::uint8_t special, MRegister reg);

  // Where the next word will lie when the code is placed at `base`.
  [[nodiscard]] std::expected<std::uint32_t, CodegenError> address(std::uint32_t base) const;

  friend bool operator==(const TileCode&, const TileCode&) = default;
};

}  // namespace ipu_codegen
