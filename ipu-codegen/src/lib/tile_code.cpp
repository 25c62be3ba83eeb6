/*
 * Builds a tile's machine code by encoding one instruction at a time and appending the resulting
 * words to a shared list, so call order is execution layout. Larger operations are composed from
 * smaller ones: loading a wide constant, adding a large value and jumping may take several words.
 * A failure partway through such a sequence leaves the words already appended in place. The byte
 * address just past the code so far can be asked for at any point, given the base.
 */
#include "ipu_codegen/tile_code.hpp"

#include <algorithm>

#include "ipu_exchange/encode.hpp"
#include "support/checked.hpp"

namespace ipu_codegen {

namespace {

using Encoded = std::expected<std::uint32_t, ipu_exchange::ExchangeError>;

// The largest positive immediate of the add encoder.
constexpr std::uint32_t add_chunk = 0x7FFF;

// Appends the word an encoder produced; an encoder's refusal becomes the
// method's CodegenError::Exchange and appends nothing.
TileCode::Status append(std::vector<std::uint32_t>& words, Encoded encoded) {
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  words.push_back(*encoded);
  return {};
}

}  // namespace

// Emits one word for a value below the immediate limit and three words otherwise, so the code
// length depends on the value. In the long form 0x12345678 is loaded as 0x12345, shifted to
// 0x12345000, then completed by adding 0x678.
TileCode::Status TileCode::setzi(MRegister reg, std::uint32_t value) {
  const std::uint8_t r = reg.number();
  if (value < ipu_exchange::words::setzi_immediate_limit) {
    return append(words, ipu_exchange::encode_setzi_m(r, value));
  }
  // The top 20 bits always fit the immediate; shift them into place and add
  // the low 12 bits, which fit a positive add immediate.
  if (auto high = append(words, ipu_exchange::encode_setzi_m(r, value >> 12)); !high) return high;
  if (auto shifted = append(words, ipu_exchange::encode_shl_m_immediate(r, r, 12)); !shifted) {
    return shifted;
  }
  // The add is emitted even when the low 12 bits are zero, which keeps the long form at exactly
  // three words.
  return append(
      words, ipu_exchange::encode_add_m_immediate(r, r, static_cast<std::int32_t>(value & 0xFFFu)));
}

TileCode::Status TileCode::add_immediate(MRegister destination, MRegister source,
                                         std::int32_t immediate) {
  return append(words, ipu_exchange::encode_add_m_immediate(destination.number(), source.number(),
                                                            immediate));
}

// Splits the value into adds of at most 0x7FFF: 65536 becomes 32767, 32767 and 2. Zero emits
// nothing.
TileCode::Status TileCode::add_unsigned(MRegister reg, std::uint32_t value) {
  while (value != 0) {
    const std::uint32_t chunk = std::min(value, add_chunk);
    const Status added = add_immediate(reg, reg, static_cast<std::int32_t>(chunk));
    if (!added) return added;
    value -= chunk;
  }
  return {};
}

TileCode::Status TileCode::brz(MRegister reg, std::uint32_t target) {
  return append(words, ipu_exchange::encode_brz_m_immediate(reg.number(), target));
}

TileCode::Status TileCode::call(std::uint32_t target, MRegister link) {
  return append(words, ipu_exchange::encode_call_m_immediate(link.number(), target));
}

// Overwrites m0 with the target before branching through it, so a value held in m0 does not
// survive the jump.
TileCode::Status TileCode::jump(std::uint32_t target) {
  constexpr MRegister m0{0};
  const Status loaded = setzi(m0, target);
  if (!loaded) return loaded;
  return append(words, ipu_exchange::encode_br_m(m0.number()));
}

TileCode::Status TileCode::ld32(MRegister destination, MRegister base, MRegister delta,
                                std::uint16_t word_offset) {
  return append(words, ipu_exchange::encode_ld32_m_immediate(destination.number(), base.number(),
                                                             delta.number(), word_offset));
}

TileCode::Status TileCode::st32(MRegister source, MRegister base, MRegister delta,
                                std::uint16_t word_offset) {
  return append(words, ipu_exchange::encode_st32_m_immediate(source.number(), base.number(),
                                                             delta.number(), word_offset));
}

TileCode::Status TileCode::put_special(std::uint8_t special, MRegister reg) {
  return append(words, ipu_exchange::encode_put_special_m(special, reg.number()));
}

// Returns the address the next appended word will have if the code starts at base: three words at
// 0x1000 give 0x100C. Each step is checked, so a result that does not fit 32 bits is an error
// instead of a wrapped address.
std::expected<std::uint32_t, CodegenError> TileCode::address(std::uint32_t base) const {
  const auto count = support::narrow<std::uint32_t>(words.size());
  if (!count) return std::unexpected(CodegenError::invalid("generated code exceeds u32"));
  const auto size = support::checked_mul(*count, std::uint32_t{4});
  if (!size) return std::unexpected(CodegenError::invalid("generated code size overflow"));
  const auto end = support::checked_add(base, *size);
  if (!end) return std::unexpected(CodegenError::invalid("generated code address overflow"));
  return *end;
}

}  // namespace ipu_codegen
