#pragma once
// The error of the instruction-set module: operands an instruction cannot
// hold, a malformed instruction table, and tile-memory accesses outside the
// tile or off their natural alignment.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "support/variant_error.hpp"

namespace ipu_isa {

// The variants of IsaError, each with its payload.
namespace isa_variant {

// Variants in declared order; the payload alternative has the same index.
enum class Kind : std::uint8_t {
  OperandRange,   // an operand value the field cannot hold
  OperandCount,   // wrong number of operands for the mnemonic
  TableOverlap,   // two table entries decode the same word
  TableCoverage,  // an entry whose mask and fields do not cover the word exactly
  AddressRange,   // an access outside tile memory
  Alignment,      // an access off its natural alignment
};
struct OperandRange {
  std::string mnemonic;
  std::string field;
  std::int64_t value;
  friend bool operator==(const OperandRange&, const OperandRange&) = default;
};
struct OperandCount {
  std::string mnemonic;
  std::size_t expected;
  std::size_t got;
  friend bool operator==(const OperandCount&, const OperandCount&) = default;
};
struct TableOverlap {
  std::string first;
  std::string second;
  friend bool operator==(const TableOverlap&, const TableOverlap&) = default;
};
struct TableCoverage {
  std::string mnemonic;
  std::uint32_t bits;  // the bits covered wrongly
  friend bool operator==(const TableCoverage&, const TableCoverage&) = default;
};
struct AddressRange {
  std::uint32_t address;
  std::uint64_t length;
  friend bool operator==(const AddressRange&, const AddressRange&) = default;
};
struct Alignment {
  std::uint32_t address;
  std::uint32_t alignment;
  friend bool operator==(const Alignment&, const Alignment&) = default;
};
using Variant =
    std::variant<OperandRange, OperandCount, TableOverlap, TableCoverage, AddressRange, Alignment>;

}  // namespace isa_variant

class IsaError final : public support::VariantError<isa_variant::Variant, isa_variant::Kind> {
 public:
  using Kind = isa_variant::Kind;

  // "{mnemonic} operand {field} out of range: {value}"
  [[nodiscard]] static IsaError operand_range(std::string mnemonic, std::string field,
                                              std::int64_t value) {
    return IsaError(isa_variant::OperandRange{std::move(mnemonic), std::move(field), value});
  }
  // "{mnemonic} takes {expected} operands, {got} given"
  [[nodiscard]] static IsaError operand_count(std::string mnemonic, std::size_t expected,
                                              std::size_t got) {
    return IsaError(isa_variant::OperandCount{std::move(mnemonic), expected, got});
  }
  // "instruction table entries {first} and {second} overlap"
  [[nodiscard]] static IsaError table_overlap(std::string first, std::string second) {
    return IsaError(isa_variant::TableOverlap{std::move(first), std::move(second)});
  }
  // "instruction table entry {mnemonic} covers bits {bits:#010x} wrongly"
  [[nodiscard]] static IsaError table_coverage(std::string mnemonic, std::uint32_t bits) {
    return IsaError(isa_variant::TableCoverage{std::move(mnemonic), bits});
  }
  // "tile address {address:#x} (length {length}) is outside tile memory"
  [[nodiscard]] static IsaError address_range(std::uint32_t address, std::uint64_t length) {
    return IsaError(isa_variant::AddressRange{address, length});
  }
  // "tile address {address:#x} is not aligned to {alignment} bytes"
  [[nodiscard]] static IsaError alignment(std::uint32_t address, std::uint32_t alignment) {
    return IsaError(isa_variant::Alignment{address, alignment});
  }

  [[nodiscard]] std::string display() const override;
  // The variant name with the display text in parentheses:
  // AddressRange("tile address 0x80000 (length 4) is outside tile memory").
  [[nodiscard]] std::string debug() const override;

 private:
  template <typename Payload>
    requires support::is_variant_alternative_v<Payload, isa_variant::Variant>
  explicit IsaError(Payload payload) : VariantError(std::move(payload)) {}
};

}  // namespace ipu_isa
