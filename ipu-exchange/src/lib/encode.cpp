// Each encoder checks its operands in a fixed order, then ORs them into the
// instruction's fixed word (instructions.hpp). The checks come first so that a
// refused operand never yields a word with bits spilled into other fields.

#include "ipu_exchange/encode.hpp"

namespace ipu_exchange {

namespace {

using Result = std::expected<std::uint32_t, ExchangeError>;

// Register fields are four bits wide, so 16 is the first number that would carry into the bits
// above its field.
constexpr bool is_register(std::uint8_t reg) { return reg < words::register_count; }

// brz and call store the target divided by 4, so its low two bits must be zero or they would be
// lost. The highest accepted target, 0x1FFFFC, becomes 0x7FFFF, which stays below the register
// field at bit 20.
constexpr bool is_branch_target(std::uint32_t target) {
  return target % 4u == 0 && target < words::branch_target_limit;
}

// The error keeps only a view of `what`, so pass text that outlives it, such as the string
// literals used below.
std::unexpected<ExchangeError> refuse(std::string_view what) {
  return std::unexpected(ExchangeError::schedule(what));
}

// Nothing is masked here, so is_register must have passed first: 16 would land on bit 24, inside
// the fixed word.
constexpr std::uint32_t field_a(std::uint8_t reg) {
  return std::uint32_t{reg} << words::register_a_shift;
}
constexpr std::uint32_t field_b(std::uint8_t reg) {
  return std::uint32_t{reg} << words::register_b_shift;
}
constexpr std::uint32_t field_delta(std::uint8_t reg) {
  return std::uint32_t{reg} << words::delta_shift;
}

}  // namespace

Result encode_br_m(std::uint8_t reg) {
  if (!is_register(reg)) return refuse("branch register");
  return br_m(reg);
}

Result encode_put_special_m(std::uint8_t special, std::uint8_t reg) {
  if (!is_register(reg)) return refuse("put source register");
  // `special` needs no check, since every 8-bit value fits in bits 7..0, clear of the fixed bit
  // 15.
  return words::put_special_m | field_a(reg) | special;
}

Result encode_setzi_m(std::uint8_t reg, std::uint32_t immediate) {
  if (!is_register(reg) || immediate >= words::setzi_immediate_limit) {
    return refuse("setzi operand");
  }
  // The raw builder does not mask, so the check above is what keeps the immediate within bits
  // 19..0.
  return setzi_m(reg, immediate);
}

// The encoders are the layer that range-checks plain operand numbers, in the
// instruction's own operand order; their one caller holds the registers as
// MRegister and the immediate as a signed 32-bit value, so that no swap of
// the two reaches this call.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
Result encode_add_m_immediate(std::uint8_t destination, std::uint8_t source,
                              std::int32_t immediate) {
  // The immediate is checked before the registers: callers rely on the
  // immediate's refusal when both are out of range.
  if (immediate < -32768 || immediate > 32767) return refuse("add immediate operand");
  if (!is_register(destination) || !is_register(source)) return refuse("add register operand");
  // Keeping only the low 16 bits stops the sign extension of a negative value from overwriting the
  // register fields: -8 becomes 0xFFF8.
  const auto low_half = static_cast<std::uint16_t>(immediate);
  // Field A takes the source and field B the destination, the reverse of the parameter order:
  // destination 1, source 2 and 32767 give 0x22217FFF.
  return words::add_m_immediate | field_a(source) | field_b(destination) | low_half;
}

Result encode_brz_m_immediate(std::uint8_t reg, std::uint32_t target_address) {
  if (!is_register(reg) || !is_branch_target(target_address)) return refuse("brz operand");
  // The shift binds tighter than the OR, so only the target is divided: 0x4C100 becomes 0x13040.
  return words::brz_m_immediate | field_a(reg) | target_address >> 2;
}

Result encode_call_m_immediate(std::uint8_t return_register, std::uint32_t target_address) {
  if (!is_register(return_register) || !is_branch_target(target_address)) {
    return refuse("call operand");
  }
  return words::call_m_immediate | field_a(return_register) | target_address >> 2;
}

Result encode_shl_m_immediate(std::uint8_t destination, std::uint8_t source,
                              std::uint16_t immediate) {
  // An immediate of 0x1000 would reach bit 12 and alter the fixed bits 15..12 of the shl word.
  if (!is_register(destination) || !is_register(source) || immediate >= words::immediate12_limit) {
    return refuse("shift-left operand");
  }
  return words::shl_m_immediate | field_a(source) | field_b(destination) | immediate;
}

Result encode_ld32_m_immediate(std::uint8_t destination, std::uint8_t base, std::uint8_t delta,
                               std::uint16_t word_offset) {
  if (!is_register(destination) || !is_register(base) || !is_register(delta) ||
      word_offset >= words::immediate12_limit) {
    return refuse("ld32 operand");
  }
  // Base, destination, delta and offset fill bits 23..0 without overlap: destination 0, base 11,
  // delta 15 and offset 1 give 0x01B0F001.
  return words::ld32_m_immediate | field_a(base) | field_b(destination) | field_delta(delta) |
         word_offset;
}

Result encode_st32_m_immediate(std::uint8_t source, std::uint8_t base, std::uint8_t delta,
                               std::uint16_t word_offset) {
  if (!is_register(source) || !is_register(base) || !is_register(delta) ||
      word_offset >= words::immediate12_limit) {
    return refuse("st32 operand");
  }
  // The register being stored takes field B, where ld32 has its destination.
  return words::st32_m_immediate | field_a(base) | field_b(source) | field_delta(delta) |
         word_offset;
}

}  // namespace ipu_exchange
