/*
 * Formats the message of an IsaError in the factory that creates it and stores it beside the kind.
 * display returns that text unchanged and equality compares it, so two errors of one kind are
 * equal when their messages match. debug wraps the same text in the name of the kind.
 */
#include "ipu_isa/error.hpp"

#include <fmt/format.h>

namespace ipu_isa {

IsaError IsaError::operand_range(std::string mnemonic, std::string field, std::int64_t value) {
  return {Kind::OperandRange,
          fmt::format("{} operand {} out of range: {}", mnemonic, field, value)};
}

IsaError IsaError::operand_count(std::string mnemonic, std::size_t expected, std::size_t got) {
  return {Kind::OperandCount,
          fmt::format("{} takes {} operands, {} given", mnemonic, expected, got)};
}

IsaError IsaError::table_overlap(std::string first, std::string second) {
  return {Kind::TableOverlap,
          fmt::format("instruction table entries {} and {} overlap", first, second)};
}

IsaError IsaError::table_coverage(std::string mnemonic, std::uint32_t bits) {
  // The width of ten includes the 0x prefix, so bits 0xFF print as 0x000000ff.
  return {Kind::TableCoverage,
          fmt::format("instruction table entry {} covers bits {:#010x} wrongly", mnemonic, bits)};
}

IsaError IsaError::address_range(std::uint32_t address, std::uint64_t length) {
  return {Kind::AddressRange,
          fmt::format("tile address {:#x} (length {}) is outside tile memory", address, length)};
}

IsaError IsaError::alignment(std::uint32_t address, std::uint32_t alignment) {
  return {Kind::Alignment,
          fmt::format("tile address {:#x} is not aligned to {} bytes", address, alignment)};
}

std::string IsaError::debug() const {
  // Indexed by the numeric value of Kind, so the names must follow the enum's declaration order
  // and grow with it.
  static constexpr const char* names[] = {"OperandRange",  "OperandCount", "TableOverlap",
                                          "TableCoverage", "AddressRange", "Alignment"};
  return fmt::format("{}(\"{}\")", names[static_cast<int>(kind_)], text_);
}

}  // namespace ipu_isa
