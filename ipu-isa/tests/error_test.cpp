// IsaError's forms: the text and debug form of every variant, built from its
// payload, and equality by variant and payload.

#include "ipu_isa/error.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support_test/error_forms.hpp"

namespace {

using ipu_isa::IsaError;

// Checks each factory function against the kind it must set and the exact text of both forms, then
// checks equality. The expected strings are written out in full, so a change to a format string in
// error.cpp must be repeated here.
TEST(IsaError, DisplayAndDebugOfEveryVariant) {
  struct Case {
    IsaError error;
    IsaError::Kind kind;
    // The display text comes first, then the debug text, which is the display text in quotes after
    // the variant's name.
    support_test::ErrorForms forms;
  };
  const std::vector<Case> cases{
      {IsaError::operand_range("setzi", "imm", -3),
       IsaError::Kind::OperandRange,
       {"setzi operand imm out of range: -3",
        "OperandRange(\"setzi operand imm out of range: -3\")", nullptr}},
      {IsaError::operand_count("halt", 0, 1),
       IsaError::Kind::OperandCount,
       {"halt takes 0 operands, 1 given", "OperandCount(\"halt takes 0 operands, 1 given\")",
        nullptr}},
      {IsaError::table_overlap("br", "brx"),
       IsaError::Kind::TableOverlap,
       {"instruction table entries br and brx overlap",
        "TableOverlap(\"instruction table entries br and brx overlap\")", nullptr}},
      {IsaError::table_coverage("gap", 0xFF),
       IsaError::Kind::TableCoverage,
       {"instruction table entry gap covers bits 0x000000ff wrongly",
        "TableCoverage(\"instruction table entry gap covers bits 0x000000ff wrongly\")", nullptr}},
      {IsaError::address_range(0xE8000, 4),
       IsaError::Kind::AddressRange,
       {"tile address 0xe8000 (length 4) is outside tile memory",
        "AddressRange(\"tile address 0xe8000 (length 4) is outside tile memory\")", nullptr}},
      {IsaError::alignment(0x4C002, 4),
       IsaError::Kind::Alignment,
       {"tile address 0x4c002 is not aligned to 4 bytes",
        "Alignment(\"tile address 0x4c002 is not aligned to 4 bytes\")", nullptr}},
  };
  for (const Case& c : cases) {
    // The display text labels a failure, since the loop gives no other hint of which case broke.
    EXPECT_EQ(c.error.kind(), c.kind) << c.forms.display;
    support_test::expect_forms(c.error, c.forms);
  }
  EXPECT_EQ(IsaError::alignment(0x4C002, 4), IsaError::alignment(0x4C002, 4));
  // Same variant and address, but a different alignment, so the payload has to be compared.
  EXPECT_FALSE(IsaError::alignment(0x4C002, 4) == IsaError::alignment(0x4C002, 2));
  // Both payloads hold 0x4C002 and 4, so only the variant tells these two apart.
  EXPECT_FALSE(IsaError::address_range(0x4C002, 4) == IsaError::alignment(0x4C002, 4));
}

}  // namespace
