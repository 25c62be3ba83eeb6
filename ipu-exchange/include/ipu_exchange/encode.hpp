#pragma once
// Supervisor instruction encoders. Every operand is range-checked; a refused
// operand is ExchangeError::Schedule naming the operand class. Register
// operands are $m register numbers, accepted below 16.

#include <cstdint>
#include <expected>

#include "ipu_exchange/error.hpp"
#include "ipu_exchange/instructions.hpp"

namespace ipu_exchange {

// Raw builders: no range rule at all, the immediate is not masked. Only for
// operands already known to be in range.
[[nodiscard]] constexpr std::uint32_t br_m(std::uint8_t reg) {
  return words::br_m | std::uint32_t{reg} << words::register_a_shift;
}
[[nodiscard]] constexpr std::uint32_t setzi_m(std::uint8_t reg, std::uint32_t immediate) {
  return words::setzi_m | std::uint32_t{reg} << words::register_a_shift | immediate;
}

// br $reg
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_br_m(std::uint8_t reg);
// put special, $reg
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_put_special_m(std::uint8_t special,
                                                                               std::uint8_t reg);
// setzi $reg, immediate (20 bits)
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_setzi_m(std::uint8_t reg,
                                                                         std::uint32_t immediate);
// add $destination, $source, immediate (-32768..32767)
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_add_m_immediate(
    std::uint8_t destination, std::uint8_t source, std::int32_t immediate);
// brz $reg, target (a multiple of 4 below 0x200000)
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_brz_m_immediate(
    std::uint8_t reg, std::uint32_t target_address);
// call $return_register, target (a multiple of 4 below 0x200000)
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_call_m_immediate(
    std::uint8_t return_register, std::uint32_t target_address);
// shl $destination, $source, immediate (below 0x1000)
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_shl_m_immediate(
    std::uint8_t destination, std::uint8_t source, std::uint16_t immediate);
// ld32 $destination, $base, $delta, word_offset (below 0x1000)
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_ld32_m_immediate(
    std::uint8_t destination, std::uint8_t base, std::uint8_t delta, std::uint16_t word_offset);
// st32 $source, $base, $delta, word_offset (below 0x1000)
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_st32_m_immediate(
    std::uint8_t source, std::uint8_t base, std::uint8_t delta, std::uint16_t word_offset);

}  // namespace ipu_exchange
