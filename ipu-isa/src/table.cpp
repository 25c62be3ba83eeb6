// Table checks, decoding, encoding and the source form of words. Decoding
// indexes the entries by the top byte of the word (every entry masks all of
// bits 31..24), then tests the at most two candidates' masks.

#include <fmt/format.h>

#include "ipu_isa/instruction.hpp"

namespace ipu_isa {

namespace {

constexpr std::uint8_t no_entry = 0xFF;

struct Candidates {
  std::array<std::array<std::uint8_t, 2>, 256> by_top_byte{};
};

constexpr Candidates build_candidates() {
  Candidates c{};
  for (auto& slot : c.by_top_byte) slot = {no_entry, no_entry};
  for (std::size_t i = 0; i < instruction_table.size(); ++i) {
    auto& slot = c.by_top_byte[instruction_table[i].match >> 24];
    if (slot[0] == no_entry) {
      slot[0] = static_cast<std::uint8_t>(i);
    } else {
      slot[1] = static_cast<std::uint8_t>(i);
    }
  }
  return c;
}

constexpr Candidates candidates = build_candidates();

constexpr bool top_bytes_masked() {
  for (const auto& entry : instruction_table) {
    if ((entry.mask >> 24) != 0xFF) return false;
  }
  for (std::size_t a = 0; a < instruction_table.size(); ++a) {
    std::size_t same = 0;
    for (std::size_t b = 0; b < instruction_table.size(); ++b) {
      if ((instruction_table[a].match >> 24) == (instruction_table[b].match >> 24)) ++same;
    }
    if (same > 2) return false;
  }
  return true;
}
static_assert(top_bytes_masked(), "decoding by top byte needs bits 31..24 in every mask");

std::string format_operand(const OperandField& field, std::int64_t value) {
  switch (field.kind) {
    case OperandKind::Register:
      return fmt::format("$m{}", value);
    case OperandKind::Signed:
      return fmt::format("{}", value);
    case OperandKind::Unsigned:
    case OperandKind::Target:
      return field.radix == Radix::Hex ? fmt::format("{:#x}", value) : fmt::format("{}", value);
  }
  return {};
}

}  // namespace

std::expected<void, IsaError> check_table(std::span<const InstructionInfo> table) {
  for (std::size_t a = 0; a < table.size(); ++a) {
    const InstructionInfo& entry = table[a];
    std::uint32_t covered = entry.mask;
    for (std::size_t i = 0; i < entry.operand_count; ++i) {
      const std::uint32_t bits = entry.operands[i].bits();
      if ((covered & bits) != 0) {
        return std::unexpected(IsaError::table_coverage(std::string(entry.mnemonic), covered & bits));
      }
      covered |= bits;
    }
    if (covered != 0xFFFFFFFF) {
      return std::unexpected(IsaError::table_coverage(std::string(entry.mnemonic), ~covered));
    }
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

const InstructionInfo* decode(std::uint32_t word) {
  for (const std::uint8_t index : candidates.by_top_byte[word >> 24]) {
    if (index == no_entry) break;
    const InstructionInfo& entry = instruction_table[index];
    if ((word & entry.mask) == entry.match) return &entry;
  }
  return nullptr;
}

std::int64_t operand_value(const OperandField& field, std::uint32_t word) {
  const std::uint32_t raw = field.extract(word);
  switch (field.kind) {
    case OperandKind::Signed: {
      const std::uint32_t sign = 1u << (field.width - 1);
      return static_cast<std::int64_t>(raw ^ sign) - static_cast<std::int64_t>(sign);
    }
    case OperandKind::Target:
      return std::int64_t{raw} * 4;
    case OperandKind::Register:
    case OperandKind::Unsigned:
      return raw;
  }
  return raw;
}

bool operand_fits(const OperandField& field, std::int64_t value) {
  const std::int64_t limit = std::int64_t{1} << field.width;
  switch (field.kind) {
    case OperandKind::Signed:
      return value >= -(limit / 2) && value < limit / 2;
    case OperandKind::Target:
      return value >= 0 && value % 4 == 0 && value / 4 < limit;
    case OperandKind::Register:
    case OperandKind::Unsigned:
      return value >= 0 && value < limit;
  }
  return false;
}

std::uint32_t field_bits(const OperandField& field, std::int64_t value) {
  const std::int64_t raw = field.kind == OperandKind::Target ? value / 4 : value;
  const std::uint32_t mask = (1u << field.width) - 1;
  return (static_cast<std::uint32_t>(raw) & mask) << field.shift;
}

std::expected<std::uint32_t, IsaError> encode(Opcode opcode,
                                              std::span<const std::int64_t> operands) {
  const InstructionInfo& entry = info(opcode);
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
    word |= field_bits(field, operands[i]);
  }
  return word;
}

std::string disassemble(std::uint32_t word) {
  const InstructionInfo* entry = decode(word);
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
