// Runs generated code on the stand-in tile interpreter, with tiny hand-written
// routines in place of the static runtime, to show that the emitted loops,
// frames and branch targets behave as intended, not just that they encode.

#include <gtest/gtest.h>

#include "emit_fixtures.hpp"
#include "ipu_isa/interpreter.hpp"

namespace {

using namespace ipu_codegen;
using namespace ipu_codegen::testing;

constexpr std::uint32_t code_address = 0x4C100;
constexpr std::uint32_t complete = 0x4C200;
constexpr std::uint32_t store_input = 0x4C400;
constexpr std::uint32_t increment = 0x4C480;
constexpr std::uint32_t stack_top = 0x5C000;

const SymbolTable symbols{
    {"korvane_static_complete", complete},
    {"store_input", store_input},
    {"increment", increment},
};

struct Tile {
  ipu_isa::TileContext context;
  ipu_isa::TileMemory memory;

  void place(std::uint32_t address, const std::vector<std::uint32_t>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      ASSERT_TRUE(memory.write32(address + static_cast<std::uint32_t>(4 * i), words[i]));
    }
  }

  std::uint32_t word(std::uint32_t address) const { return *memory.read32(address); }

  // Places the routines and the generated code, then runs from the code.
  void run(const TileProgram& program, const CodegenOptions& options) {
    place(complete, {0x45000000});                         // halt
    place(store_input, {0x4F23F000, 0x43A00000});          // st32 $m3, $m2; br $m10
    place(increment, {0x0124F000, 0x22440001, 0x4F24F000,  // ld32 $m4, $m2; add 1
                      0x43A00000});                        // st32 $m4, $m2; br $m10
    const auto generated = emit(program, symbols, {}, options);
    ASSERT_TRUE(generated) << generated.error().display();
    ASSERT_TRUE(memory.write(options.code_address, generated->bytes));
    context.m[11] = stack_top;
    context.start(options.code_address);
    const auto result = ipu_isa::run(context, memory, 100000);
    ASSERT_EQ(result.reason, ipu_isa::StopReason::Halted)
        << ipu_isa::stop_reason_name(result.reason) << " at pc 0x" << std::hex << context.pc;
  }
};

TEST(Execution, ARepeatRunsItsBodyCountTimesWithAdvancingPointers) {
  const RepeatStep repeat{3,
                          {{0x60000, 16}, {0x61000, 4}},
                          {kernel_call("store_input", TileAddress::repeat_pointer(0, 0),
                                       {TileAddress::repeat_pointer(1, 0x100)})},
                          {}};
  Tile tile;
  tile.run(TileProgram{0, {repeat}}, at(code_address));
  EXPECT_EQ(tile.word(0x60000), 0x61100u);
  EXPECT_EQ(tile.word(0x60010), 0x61104u);
  EXPECT_EQ(tile.word(0x60020), 0x61108u);
  EXPECT_EQ(tile.word(0x60030), 0u);
  EXPECT_EQ(tile.context.m[11], stack_top);  // the frame is popped
}

TEST(Execution, InvocationsRepeatEveryStepIncludingRepeats) {
  const ComputeStep bump =
      kernel_call("increment", TileAddress::absolute(0x60000), {TileAddress::absolute(0)});
  const RepeatStep twice{2, {}, {bump}, {}};
  Tile tile;
  tile.run(TileProgram{0, {bump, twice}}, at(code_address, 4));
  EXPECT_EQ(tile.word(0x60000), 12u);
  EXPECT_EQ(tile.context.m[11], stack_top);
}

}  // namespace
