/*
 * Checks the rules a tile program must meet before code is generated from it. Small builders make
 * exchange, compute and repeat steps with chosen sizes, and a table pairs step lists with the
 * expected message, or null for a valid program. Each refused program is also passed to emit,
 * which must report the same message behind its own prefix. Several entries break two rules at
 * once and so fix the order in which the rules are applied.
 */
#include "ipu_codegen/validate.hpp"

#include "ipu_codegen/emit.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ipu_codegen;

// The word the valid timed programs below end with. A program made of this word alone counts as
// taking no part in the exchange.
constexpr std::uint32_t ret = 0x43A00000;

ExchangeStep exchange(bool active, std::uint32_t address, std::vector<std::uint32_t> words) {
  ExchangeStep step;
  step.active = active;
  step.program = PlacedExchangeRow{address, std::move(words)};
  return step;
}

// Only the numbers of inputs and arguments matter to the rules, so all inputs share one address
// and all arguments one value.
ComputeStep compute(std::size_t inputs, std::size_t arguments,
                    TileAddress output = TileAddress::absolute(0x60000)) {
  ComputeStep step;
  step.symbol = "kernel";
  step.output_address = output;
  step.input_addresses.assign(inputs, TileAddress::absolute(0x70000));
  step.arguments.assign(arguments, 1);
  return step;
}

// Returns the general step type, so the result can be placed in the body of another repeat.
TileStep repeat(std::uint32_t count, std::size_t pointers, std::vector<TileStep> body) {
  RepeatStep step;
  step.count = count;
  step.iterated_pointers.assign(pointers, RepeatPointer{0x60000, 4});
  step.body = std::move(body);
  return step;
}

// The number of values is chosen separately from the repeat count, which lets a case supply too
// few.
ExchangePatch patch(std::uint32_t word_offset, std::uint32_t address, std::size_t values) {
  return ExchangePatch{word_offset,
                       PlacedExchangeRow{address, std::vector<std::uint32_t>(values, 7)}};
}

struct ValidateCase {
  const char* name;
  std::vector<TileStep> steps;
  const char* error;  // null: valid
};

std::vector<ValidateCase> cases() {
  // A valid step that the following variants copy, each changing nothing but its setup patch.
  ExchangeStep with_setup = exchange(true, 0x61000, {1, ret});
  with_setup.setup_patch = ExchangeSetupPatch{{0x62000, {0}}, {0x62100, {5}}};
  ExchangeStep empty_setup = with_setup;
  // Both rows have the same length here, so this case shows that equal lengths are not enough:
  // they must not be empty.
  empty_setup.setup_patch = ExchangeSetupPatch{{0x62000, {}}, {0x62100, {}}};
  ExchangeStep uneven_setup = with_setup;
  uneven_setup.setup_patch = ExchangeSetupPatch{{0x62000, {0, 1}}, {0x62100, {5}}};
  // Setup-patch row alignment is left to the package builder.
  ExchangeStep unaligned_setup = with_setup;
  unaligned_setup.setup_patch = ExchangeSetupPatch{{0x62001, {0}}, {0x62102, {5}}};

  // The program has three words, so patch offsets 0 to 2 are inside it and offset 3 is just past
  // the end.
  auto patched = [](std::vector<ExchangePatch> patches) {
    ExchangeStep step = exchange(true, 0x61000, {1, 2, ret});
    step.repeat_patches = std::move(patches);
    return step;
  };
  ComputeStep no_symbol = compute(1, 0);
  no_symbol.symbol.clear();
  ComputeStep late_pointer = compute(2, 0);
  // The first input stays absolute, so the check must look beyond it to find the bad one.
  late_pointer.input_addresses[1] = TileAddress::repeat_pointer(0, 0);

  const char* boundary = "exchange phase has an invalid boundary or timed program";
  const char* participation = "exchange participation does not match timed program";
  const char* patch_shape = "exchange patch has invalid shape or address";
  const char* pointer = "compute address refers to an unavailable repeat pointer";
  return {
      {"no steps", {}, nullptr},
      {"inactive return only", {exchange(false, 0x61000, {ret})}, nullptr},
      {"active return only", {exchange(true, 0x61000, {ret})}, participation},
      {"active two words", {exchange(true, 0x61000, {0x12345678, ret})}, nullptr},
      {"inactive two words", {exchange(false, 0x61000, {0x12345678, ret})}, participation},
      {"swapped words", {exchange(true, 0x61000, {ret, 0x12345678})}, boundary},
      {"empty program", {exchange(true, 0x61000, {})}, boundary},
      {"empty inactive program", {exchange(false, 0x61000, {})}, boundary},
      {"unaligned before participation", {exchange(true, 0x61002, {ret})}, boundary},
      {"idle sync inside", {exchange(true, 0x61000, {0x40C00000, ret})}, boundary},
      {"active marker inside", {exchange(true, 0x61000, {0x41800003, ret})}, boundary},
      {"idle marker is allowed", {exchange(true, 0x61000, {0x41800001, ret})}, nullptr},
      {"setup patch", {with_setup}, nullptr},
      {"unaligned setup rows", {unaligned_setup}, nullptr},
      {"empty setup patch", {empty_setup}, "exchange setup patch has an invalid shape"},
      {"uneven setup patch", {uneven_setup}, "exchange setup patch has an invalid shape"},
      {"top-level repeat patch", {patched({patch(0, 0x63000, 1)})}, patch_shape},
      {"repeat patch fits", {repeat(4, 0, {patched({patch(2, 0x63000, 4)})})}, nullptr},
      {"repeat patch too few values",
       {repeat(4, 0, {patched({patch(2, 0x63000, 3)})})},
       patch_shape},
      {"repeat patch offset at length",
       {repeat(4, 0, {patched({patch(3, 0x63000, 4)})})},
       patch_shape},
      {"repeat patch unaligned values",
       {repeat(4, 0, {patched({patch(0, 0x63002, 4)})})},
       patch_shape},
      {"empty symbol", {no_symbol}, "compute symbol is empty"},
      {"seven operands", {compute(2, 5)}, nullptr},
      {"eight operands",
       {compute(3, 5)},
       "kernel kernel needs 8 input/argument registers; 1..=7 are supported"},
      {"no inputs",
       {compute(0, 1)},
       "kernel kernel needs 1 input/argument registers; 1..=7 are supported"},
      {"top-level pointer output", {compute(1, 0, TileAddress::repeat_pointer(0, 0))}, pointer},
      {"top-level pointer input", {late_pointer}, pointer},
      {"pointer index 1 of 2",
       {repeat(2, 2, {compute(1, 0, TileAddress::repeat_pointer(1, 8))})},
       nullptr},
      {"pointer index 2 of 2",
       {repeat(2, 2, {compute(1, 0, TileAddress::repeat_pointer(2, 0))})},
       pointer},
      {"zero count", {repeat(0, 0, {})}, "repeat count must be nonzero"},
      {"nested repeat with zero count",
       {repeat(2, 0, {repeat(0, 0, {})})},
       "nested finalized repeats are not yet supported"},
      {"first failure wins",
       {compute(0, 0), no_symbol},
       "kernel kernel needs 0 input/argument "
       "registers; 1..=7 are supported"},
  };
}

TEST(Validate, AppliesEveryRuleInOrder) {
  for (const auto& c : cases()) {
    const TileProgram program{5, c.steps};
    const auto result = validate(program);
    // Valid programs stop here. They are not passed to emit, whose symbol table is empty in this
    // test.
    if (c.error == nullptr) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().display();
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), CodegenError::invalid(c.error)) << c.name;
    // emit() validates before it looks at symbols or options.
    const auto emitted = emit(program, SymbolTable{}, HostProgram{}, CodegenOptions{});
    ASSERT_FALSE(emitted) << c.name;
    EXPECT_EQ(emitted.error().display(), std::string("invalid tile program: ") + c.error) << c.name;
  }
}

}  // namespace
