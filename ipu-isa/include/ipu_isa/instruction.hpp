#pragma once
// The tile instruction table. One entry per instruction (mnemonic, match and
// mask, operand fields in source order, how each operand prints) feeds the
// decoder, the interpreter, the disassembler and the assembler, so the four
// cannot disagree about a word. Every entry fixes bits 31..24 in its mask,
// which lets the decoder index candidates by the top byte.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ipu_isa/error.hpp"

namespace ipu_isa {

enum class Opcode : std::uint8_t {
  Setzi,
  Add,
  Shl,
  Br,
  Put,
  Get,
  Brz,
  Brnz,
  Call,
  Ld32,
  Ldz16,
  St32,
  St16,
  Sub,
  Sync,
  Trap,
  Halt,
  Shr,
  And,
  Mul,
};
inline constexpr std::size_t opcode_count = 20;

enum class OperandKind : std::uint8_t {
  Register,  // $m0..$m15, four bits
  Unsigned,  // a plain number below 2^width
  Signed,    // two's complement in `width` bits
  Target,    // a code address, stored divided by 4
};

enum class Radix : std::uint8_t { Decimal, Hex };

struct OperandField {
  OperandKind kind = OperandKind::Register;
  std::uint8_t shift = 0;  // lowest bit of the field in the word
  std::uint8_t width = 0;  // bits in the word
  Radix radix = Radix::Decimal;
  std::string_view name;  // as the syntax line and diagnostics show it

  [[nodiscard]] constexpr std::uint32_t bits() const {
    return (width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1)) << shift;
  }
  // The raw field value of `word`.
  [[nodiscard]] constexpr std::uint32_t extract(std::uint32_t word) const {
    return (word >> shift) & ((1u << width) - 1);
  }
};

struct InstructionInfo {
  Opcode opcode;
  std::string_view mnemonic;
  std::uint32_t match;
  std::uint32_t mask;
  std::uint8_t operand_count;
  std::array<OperandField, 4> operands;
  std::string_view summary;  // what it does, for the documentation and `disasm`
};

namespace table_detail {
constexpr OperandField reg(std::uint8_t shift, std::string_view name) {
  return {OperandKind::Register, shift, 4, Radix::Decimal, name};
}
constexpr OperandField uimm(std::uint8_t shift, std::uint8_t width, Radix radix,
                            std::string_view name) {
  return {OperandKind::Unsigned, shift, width, radix, name};
}
constexpr OperandField simm(std::uint8_t width, std::string_view name) {
  return {OperandKind::Signed, 0, width, Radix::Decimal, name};
}
// Branch and call targets: 19 bits of word address, so every target lies
// below 0x200000; bit 19 is part of the mask and must be clear.
constexpr OperandField target() { return {OperandKind::Target, 0, 19, Radix::Hex, "target"}; }
}  // namespace table_detail

// One instruction a row, its fields in columns.
// clang-format off
inline constexpr std::array<InstructionInfo, opcode_count> instruction_table = [] {
  using namespace table_detail;
  return std::array<InstructionInfo, opcode_count>{{
      {Opcode::Setzi, "setzi", 0x19000000, 0xFF000000, 2,
       {reg(20, "$r"), uimm(0, 20, Radix::Hex, "imm20")}, "$r = imm20"},
      {Opcode::Add, "add", 0x22000000, 0xFF000000, 3,
       {reg(16, "$d"), reg(20, "$s"), simm(16, "simm16")}, "$d = $s + sign-extended simm16"},
      {Opcode::Shl, "shl", 0x4200A000, 0xFF00F000, 3,
       {reg(16, "$d"), reg(20, "$s"), uimm(0, 12, Radix::Decimal, "imm12")},
       "$d = $s << imm12 (0 when imm12 >= 32)"},
      {Opcode::Br, "br", 0x43000000, 0xFF0FFFFF, 1, {reg(20, "$r")}, "pc = $r"},
      {Opcode::Put, "put", 0x43008000, 0xFF0FFF00, 2,
       {uimm(0, 8, Radix::Hex, "special"), reg(20, "$r")}, "control register special = $r"},
      {Opcode::Get, "get", 0x41000000, 0xFF0FFF00, 2,
       {reg(20, "$r"), uimm(0, 8, Radix::Decimal, "csr")},
       "$r = csr: 0 pc of this word, 1 status, 2 cycle count, 4 physical tile, others 0"},
      {Opcode::Brz, "brz", 0x13000000, 0xFF080000, 2, {reg(20, "$r"), target()},
       "if $r == 0: pc = target"},
      {Opcode::Brnz, "brnz", 0x14000000, 0xFF080000, 2, {reg(20, "$r"), target()},
       "if $r != 0: pc = target"},
      {Opcode::Call, "call", 0x18000000, 0xFF080000, 2, {reg(20, "$l"), target()},
       "$l = pc + 4; pc = target"},
      {Opcode::Ld32, "ld32", 0x01000000, 0xFF000000, 4,
       {reg(16, "$d"), reg(20, "$b"), reg(12, "$x"), uimm(0, 12, Radix::Decimal, "off12")},
       "$d = mem32[$b + $x + 4*off12]"},
      {Opcode::Ldz16, "ldz16", 0x02000000, 0xFF000000, 4,
       {reg(16, "$d"), reg(20, "$b"), reg(12, "$x"), uimm(0, 12, Radix::Decimal, "off12")},
       "$d = zero-extended mem16[$b + $x + 2*off12]"},
      {Opcode::St32, "st32", 0x4F000000, 0xFF000000, 4,
       {reg(16, "$s"), reg(20, "$b"), reg(12, "$x"), uimm(0, 12, Radix::Decimal, "off12")},
       "mem32[$b + $x + 4*off12] = $s"},
      {Opcode::St16, "st16", 0x50000000, 0xFF000000, 4,
       {reg(16, "$s"), reg(20, "$b"), reg(12, "$x"), uimm(0, 12, Radix::Decimal, "off12")},
       "mem16[$b + $x + 2*off12] = low half of $s"},
      {Opcode::Sub, "sub", 0x23000000, 0xFF000FFF, 3,
       {reg(16, "$d"), reg(20, "$a"), reg(12, "$b")}, "$d = $a - $b"},
      {Opcode::Sync, "sync", 0x40000000, 0xFF000000, 1, {uimm(0, 24, Radix::Hex, "imm24")},
       "no effect in the model"},
      {Opcode::Trap, "trap", 0x44000000, 0xFFFFFFFE, 1, {uimm(0, 1, Radix::Decimal, "imm")},
       "raise TEXCPT_PBRK0 (imm 0) or TEXCPT_PBRK1 (imm 1); the context stops in state 3, "
       "pc on the trap"},
      {Opcode::Halt, "halt", 0x45000000, 0xFFFFFFFF, 0, {}, "the context stops in state 2"},
      {Opcode::Shr, "shr", 0x4200B000, 0xFF00F000, 3,
       {reg(16, "$d"), reg(20, "$s"), uimm(0, 12, Radix::Decimal, "imm12")},
       "$d = $s >> imm12, logical (0 when imm12 >= 32)"},
      {Opcode::And, "and", 0x24000000, 0xFF000000, 3,
       {reg(16, "$d"), reg(20, "$s"), uimm(0, 16, Radix::Hex, "imm16")}, "$d = $s & imm16"},
      {Opcode::Mul, "mul", 0x25000000, 0xFF000000, 3,
       {reg(16, "$d"), reg(20, "$s"), uimm(0, 16, Radix::Decimal, "imm16")},
       "$d = $s * imm16, the low 32 bits"},
  }};
}();
// clang-format on

[[nodiscard]] constexpr const InstructionInfo& info(Opcode opcode) {
  return instruction_table[static_cast<std::size_t>(opcode)];
}

// Proves a table sound: no two entries accept one word, and in every entry the
// mask and the operand fields cover all 32 bits exactly once (so every word an
// entry accepts re-encodes from its operands to itself).
[[nodiscard]] std::expected<void, IsaError> check_table(std::span<const InstructionInfo> table);

namespace table_detail {
inline constexpr std::uint8_t no_entry = 0xFF;

// For every top byte, the (at most two) entries whose match has that byte.
inline constexpr std::array<std::array<std::uint8_t, 2>, 256> candidates = [] {
  std::array<std::array<std::uint8_t, 2>, 256> by_top_byte{};
  for (auto& slot : by_top_byte) slot = {no_entry, no_entry};
  for (std::size_t i = 0; i < instruction_table.size(); ++i) {
    auto& slot = by_top_byte[instruction_table[i].match >> 24];
    slot[slot[0] == no_entry ? 0 : 1] = static_cast<std::uint8_t>(i);
  }
  return by_top_byte;
}();

constexpr bool top_bytes_masked() {
  for (const auto& entry : instruction_table) {
    if ((entry.mask >> 24) != 0xFF) return false;
  }
  for (const auto& a : instruction_table) {
    std::size_t same = 0;
    for (const auto& b : instruction_table) same += (a.match >> 24) == (b.match >> 24) ? 1 : 0;
    if (same > 2) return false;
  }
  return true;
}
static_assert(top_bytes_masked(), "decoding by top byte needs bits 31..24 in every mask");
}  // namespace table_detail

namespace table_detail {
constexpr bool in_opcode_order() {
  for (std::size_t i = 0; i < instruction_table.size(); ++i) {
    if (static_cast<std::size_t>(instruction_table[i].opcode) != i) return false;
  }
  return true;
}
static_assert(in_opcode_order(), "entry i of the table must be opcode i");
}  // namespace table_detail

// The index (and so the opcode) of the entry that accepts `word`, or
// table_detail::no_entry. Inline: the interpreter decodes every word it runs.
[[nodiscard]] inline std::uint8_t decode_index(std::uint32_t word) {
  const auto& slot = table_detail::candidates[word >> 24];
  if (slot[0] != table_detail::no_entry &&
      (word & instruction_table[slot[0]].mask) == instruction_table[slot[0]].match) {
    return slot[0];
  }
  if (slot[1] != table_detail::no_entry &&
      (word & instruction_table[slot[1]].mask) == instruction_table[slot[1]].match) {
    return slot[1];
  }
  return table_detail::no_entry;
}

// The entry that accepts `word`, or none (the word is an invalid instruction).
[[nodiscard]] inline const InstructionInfo* decode(std::uint32_t word) {
  const std::uint8_t index = decode_index(word);
  return index == table_detail::no_entry ? nullptr : &instruction_table[index];
}

// The source-level value of operand `index` of `word`: registers as their
// number, signed fields sign-extended, targets as byte addresses.
[[nodiscard]] std::int64_t operand_value(const OperandField& field, std::uint32_t word);

// Whether `value` fits the field as a source-level operand.
[[nodiscard]] bool operand_fits(const OperandField& field, std::int64_t value);

// The word for `opcode` with source-level operand values, range-checked.
[[nodiscard]] std::expected<std::uint32_t, IsaError> encode(Opcode opcode,
                                                            std::span<const std::int64_t> operands);

// The field bits of one operand already known to fit (used to patch a field).
[[nodiscard]] std::uint32_t field_bits(const OperandField& field, std::int64_t value);

// The assembler's source form of `word` ("add $m11, $m11, -8"); a word no
// entry accepts prints as ".word 0x........", which assembles back to itself.
[[nodiscard]] std::string disassemble(std::uint32_t word);

// Looks a mnemonic up in the table.
[[nodiscard]] std::optional<Opcode> find_mnemonic(std::string_view mnemonic);

}  // namespace ipu_isa
