/*
 * Turns an IsaError into text in two forms. display() visits the variant held in value_ with
 * Display, where the payload type picks the overload, and debug() wraps that same text in the name
 * of the variant.
 */
#include "ipu_isa/error.hpp"

#include <fmt/format.h>

namespace ipu_isa {

namespace {

// The text of each variant, from its payload.
struct Display {
  std::string operator()(const isa_variant::OperandRange& e) const {
    return fmt::format("{} operand {} out of range: {}", e.mnemonic, e.field, e.value);
  }
  std::string operator()(const isa_variant::OperandCount& e) const {
    return fmt::format("{} takes {} operands, {} given", e.mnemonic, e.expected, e.got);
  }
  std::string operator()(const isa_variant::TableOverlap& e) const {
    return fmt::format("instruction table entries {} and {} overlap", e.first, e.second);
  }
  std::string operator()(const isa_variant::TableCoverage& e) const {
    // The width of 10 counts the 0x prefix, so 0xFF prints as 0x000000ff and all eight digits of a
    // 32-bit mask show.
    return fmt::format("instruction table entry {} covers bits {:#010x} wrongly", e.mnemonic,
                       e.bits);
  }
  std::string operator()(const isa_variant::AddressRange& e) const {
    return fmt::format("tile address {:#x} (length {}) is outside tile memory", e.address,
                       e.length);
  }
  std::string operator()(const isa_variant::Alignment& e) const {
    return fmt::format("tile address {:#x} is not aligned to {} bytes", e.address, e.alignment);
  }
};

}  // namespace

std::string IsaError::display() const { return std::visit(Display{}, value_); }

std::string IsaError::debug() const {
  // Indexed by value_.index(), so the names must stand in the same order as the alternatives of
  // value_. A new alternative needs its name at the matching position.
  static constexpr const char* names[] = {"OperandRange",  "OperandCount", "TableOverlap",
                                          "TableCoverage", "AddressRange", "Alignment"};
  return fmt::format("{}(\"{}\")", names[value_.index()], display());
}

}  // namespace ipu_isa
