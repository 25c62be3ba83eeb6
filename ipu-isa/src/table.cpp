// Table checks, encoding and the source form of words. (Decoding is inline
// in the header: it indexes the entries by the top byte of the word, then
// tests the at most two candidates' masks.)

#include <fmt/format.h>

#include "ipu_isa/instruction.hpp"

namespace ipu_isa {

namespace {

std::string format_operand(const OperandField& field, std::int64_t value) {
  switch (field.kind) {
    // Registers and signed values print in decimal whatever the field's radix says; only the two
    // kinds below follow it.
    case OperandKind::Register: return fmt::format("$m{}", value);
    case OperandKind::Signed: return fmt::format("{}", value);
    case OperandKind::Unsigned:
    case OperandKind::Target:
      return field.radix == Radix::Hex ? fmt::format("{:#x}", value) : fmt::format("{}", value);
  }
  return {};
}

}  // namespace

// Requires that each bit of a word is either fixed by the entry's mask or owned by exactly one of
// its operands, and that no word fits two entries. The first problem found is returned, and an
// entry is compared with the later ones before those are checked themselves.
std::expected<void, IsaError> check_table(std::span<const InstructionInfo> table) {
  for (std::size_t a = 0; a < table.size(); ++a) {
    const InstructionInfo& entry = table[a];
    std::uint32_t covered = entry.mask;
    for (std::size_t i = 0; i < entry.operand_count; ++i) {
      const std::uint32_t bits = entry.operands[i].bits();
      // Catches a field that reaches into the mask or an earlier field: mask 0xFF000000 with a
      // field over bits 16 to 27 reports 0x0F000000.
      if ((covered & bits) != 0) {
        return std::unexpected(
            IsaError::table_coverage(std::string(entry.mnemonic), covered & bits));
      }
      covered |= bits;
    }
    if (covered != 0xFFFFFFFF) {
      return std::unexpected(IsaError::table_coverage(std::string(entry.mnemonic), ~covered));
    }
    // encode starts from match, so a stray bit outside the mask would be ORed into an operand's
    // field.
    if ((entry.match & ~entry.mask) != 0) {
      return std::unexpected(
          IsaError::table_coverage(std::string(entry.mnemonic), entry.match & ~entry.mask));
    }
    for (std::size_t b = a + 1; b < table.size(); ++b) {
      const InstructionInfo& other = table[b];
      // Two entries accept a common word unless some bit both fix differs.
      if ((entry.mask & other.mask & (entry.match ^ other.match)) == 0) {
        return std::unexpected(
            IsaError::table_overlap(std::string(entry.mnemonic), std::string(other.mnemonic)));
      }
    }
  }
  return {};
}

std::int64_t operand_value(const OperandField& field, std::uint32_t word) {
  const std::uint32_t raw = field.extract(word);
  switch (field.kind) {
    case OperandKind::Signed: {
      const std::uint32_t sign = 1u << (field.width - 1);
      // Sign-extends by flipping the sign bit and subtracting its weight: in 16 bits, 0xFFF8
      // becomes 0x7FF8, and taking off 0x8000 gives -8. The casts come first so that the
      // subtraction can go negative.
      return static_cast<std::int64_t>(raw ^ sign) - static_cast<std::int64_t>(sign);
    }
    // The field holds a target divided by 4, so 0x13049 stands for address 0x4C124.
    case OperandKind::Target: return std::int64_t{raw} * 4;
    case OperandKind::Register:
    case OperandKind::Unsigned: return raw;
  }
  return raw;
}

bool operand_fits(const OperandField& field, std::int64_t value) {
  const std::int64_t limit = std::int64_t{1} << field.width;
  switch (field.kind) {
    case OperandKind::Signed: return value >= -(limit / 2) && value < limit / 2;
    // 0x4C002 is refused although it is small enough, since dividing by 4 would drop its low bits.
    case OperandKind::Target: return value >= 0 && value % 4 == 0 && value / 4 < limit;
    case OperandKind::Register:
    case OperandKind::Unsigned: return value >= 0 && value < limit;
  }
  return false;
}

std::uint32_t field_bits(const OperandField& field, std::int64_t value) {
  const std::int64_t raw = field.kind == OperandKind::Target ? value / 4 : value;
  const std::uint32_t mask = (1u << field.width) - 1;
  // The mask trims the sign-extended upper bits of a negative value, -8 becoming 0xFFF8 in 16
  // bits; otherwise they would spill into neighbouring fields. The range is not checked here, so
  // operand_fits has to pass first.
  return (static_cast<std::uint32_t>(raw) & mask) << field.shift;
}

std::expected<std::uint32_t, IsaError> encode(Opcode opcode,
                                              std::span<const std::int64_t> operands) {
  const InstructionInfo& entry = info(opcode);
  // The count is checked first because the loop uses the caller's operand positions to index
  // entry.operands.
  if (operands.size() != entry.operand_count) {
    return std::unexpected(
        IsaError::operand_count(std::string(entry.mnemonic), entry.operand_count, operands.size()));
  }
  std::uint32_t word = entry.match;
  for (std::size_t i = 0; i < operands.size(); ++i) {
    const OperandField& field = entry.operands[i];
    if (!operand_fits(field, operands[i])) {
      return std::unexpected(IsaError::operand_range(std::string(entry.mnemonic),
                                                     std::string(field.name), operands[i]));
    }
    // ORing is enough because check_table demands that fields and match share no bits. For setzi,
    // operands 0 and 0x4C010 give 0x19000000 | 0x4C010 = 0x1904C010.
    word |= field_bits(field, operands[i]);
  }
  return word;
}

std::string disassemble(std::uint32_t word) {
  const InstructionInfo* entry = decode(word);
  // The width of 10 includes the 0x prefix, which leaves eight digits.
  if (entry == nullptr) return fmt::format(".word {:#010x}", word);
  std::string text(entry->mnemonic);
  for (std::size_t i = 0; i < entry->operand_count; ++i) {
    text += i == 0 ? " " : ", ";
    text += format_operand(entry->operands[i], operand_value(entry->operands[i], word));
  }
  return text;
}

std::optional<Opcode> find_mnemonic(std::string_view mnemonic) {
  for (const auto& entry : instruction_table) {
    if (entry.mnemonic == mnemonic) return entry.opcode;
  }
  return std::nullopt;
}

}  // namespace ipu_isa
