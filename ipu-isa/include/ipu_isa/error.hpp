#pragma once
// The error of the instruction-set module: operands an instruction cannot
// hold, a malformed instruction table, and tile-memory accesses outside the
// tile or off their natural alignment.

#include <cstdint>
#include <string>

#include "support/error.hpp"

namespace ipu_isa {

class IsaError final : public support::Error {
 public:
  enum class Kind : std::uint8_t {
    OperandRange,   // an operand value the field cannot hold
    OperandCount,   // wrong number of operands for the mnemonic
    TableOverlap,   // two table entries decode the same word
    TableCoverage,  // an entry whose mask and fields do not cover the word exactly
    AddressRange,   // an access outside tile memory
    Alignment,      // an access off its natural alignment
  };

  [[nodiscard]] static IsaError operand_range(std::string mnemonic, std::string field,
                                              std::int64_t value);
  [[nodiscard]] static IsaError operand_count(std::string mnemonic, std::size_t expected,
                                              std::size_t got);
  [[nodiscard]] static IsaError table_overlap(std::string first, std::string second);
  [[nodiscard]] static IsaError table_coverage(std::string mnemonic, std::uint32_t bits);
  [[nodiscard]] static IsaError address_range(std::uint32_t address, std::uint64_t length);
  [[nodiscard]] static IsaError alignment(std::uint32_t address, std::uint32_t alignment);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string display() const override { return text_; }
  [[nodiscard]] std::string debug() const override;
  // Written out: support::Error has no comparison, so a defaulted one would be
  // deleted.
  friend bool operator==(const IsaError& a, const IsaError& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_;
  }

 private:
  IsaError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace ipu_isa
