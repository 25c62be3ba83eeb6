/*
 * Pins the plain-data part of code generation: the texts and causes of its errors, the lookup of a
 * runtime symbol, and the value semantics and defaults of the program records. The error tests go
 * through shared helpers that compare display, debug and cause text, while the record test nests a
 * compute step in a repeat, copies the program and alters the copy.
 */
#include <gtest/gtest.h>

#include "ipu_codegen/error.hpp"
#include "ipu_codegen/program.hpp"
#include "ipu_codegen/symbols.hpp"
#include "support/error.hpp"
#include "support_test/error_forms.hpp"

namespace {

using namespace ipu_codegen;

TEST(CodegenError, EveryVariantHasItsFixedDisplayDebugFormAndCause) {
  struct Case {
    CodegenError error;
    // A nullptr as the third form means that the error has no cause beneath it.
    support_test::ErrorForms forms;
  };
  const Case cases[] = {
      {ipu_exchange::ExchangeError::schedule("brz operand"),
       {"exchange encoding failed: exchange schedule is not encodable: brz operand",
        "Exchange(Schedule(\"brz operand\"))", "exchange schedule is not encodable: brz operand"}},
      {CodegenError::invalid("compute symbol is empty"),
       {"invalid tile program: compute symbol is empty", "Invalid(\"compute symbol is empty\")",
        nullptr}},
  };
  for (const Case& c : cases) support_test::expect_forms(c.error, c.forms);
}

TEST(CodegenError, ReportListsTheEncoderErrorAsCause) {
  // The exchange error converts to the wrapping type, whose display text already contains the
  // cause, so the same words appear twice in the report.
  const CodegenError error = ipu_exchange::ExchangeError::schedule("brz operand");
  EXPECT_EQ(support::report(error),
            "exchange encoding failed: exchange schedule is not encodable: brz operand\n\n"
            "Caused by:\n    exchange schedule is not encodable: brz operand");
}

TEST(Symbol, LooksUpByNameOrNamesTheMissingRoutine) {
  const SymbolTable symbols{{"korvane_static_complete", 0x4C200}};
  EXPECT_EQ(symbol(symbols, "korvane_static_complete"), 0x4C200u);
  const auto missing = symbol(symbols, "korvane_static_sample_cycle");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "invalid tile program: missing runtime symbol korvane_static_sample_cycle");
}

TEST(Model, RecordsAreValuesComparedByContent) {
  const ComputeStep compute{"k",
                            TileAddress::absolute(0x4C000),
                            {TileAddress::absolute(1)},
                            {},
                            {}};
  RepeatStep repeat{2, {{0x60000, 16}}, {TileStep(compute)}, {}};
  const TileProgram a{3, {TileStep(repeat)}};
  TileProgram b = a;
  EXPECT_EQ(a, b);
  // Only the nested body of b grows to two steps; a keeps one, which shows that the copy is deep
  // and that comparison reaches into repeat bodies.
  std::get<RepeatStep>(b.steps[0]).body.push_back(TileStep(compute));
  EXPECT_NE(a, b);
  // The two address kinds never compare equal, even with matching numbers.
  EXPECT_NE(TileAddress::absolute(0), TileAddress::repeat_pointer(0, 0));
  // Defaults are those the package builder relies on.
  EXPECT_EQ(CodegenOptions{}.code_address, 0u);
  EXPECT_EQ(CodegenOptions{}.invocations, 1u);
  EXPECT_EQ(StepProfile{}, (StepProfile{std::nullopt, std::nullopt}));
  EXPECT_TRUE(HostProgram{}.initialize.empty() && HostProgram{}.outputs.empty());
  // The index follows the order of the variant's alternatives, so moving one of them fails here.
  EXPECT_EQ(TileStep(ExchangeStep{}).index(), 0u);
  EXPECT_EQ(TileStep(ComputeStep{}).index(), 1u);
  EXPECT_EQ(TileStep(RepeatStep{}).index(), 2u);
}

}  // namespace
