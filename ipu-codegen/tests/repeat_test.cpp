/*
 * Checks the instruction words emitted for a repeat step. The loop keeps its remaining count in
 * word 0 of a stack frame and its advancing pointers in the words after it; the body reads both
 * from there. Each program is emitted at 0x4C100 and compared word by word, so an expected branch
 * target depends on the number of words before it.
 */
#include <gtest/gtest.h>

#include "emit_fixtures.hpp"

namespace {

using namespace ipu_codegen;
using namespace ipu_codegen::testing;
using Words = std::vector<std::uint32_t>;

// Call words carry the address divided by four: the kernel at 0x4C400 shows up as 0x13100 in the
// low digits of 0x18A13100.
const SymbolTable symbols{
    {"korvane_static_complete", 0x4C200},
    {"korvane_static_patch_word", 0x4CA00},
    {"korvane_static_worker_barrier", 0x4C500},
    {"kernel", 0x4C400},
};

// Emits at the shared base address. A failure is recorded and an empty list returned, so tests
// that index into the result check its size first.
Words emitted(const TileProgram& program) {
  const auto generated = emit(program, symbols, {}, at(0x4C100));
  EXPECT_TRUE(generated) << generated.error().display();
  return generated ? words_of(*generated) : Words{};
}

TEST(Repeat, RunsItsBodyCountTimesWhileThePointerAdvances) {
  // The kernel sees 0x60000, 0x60010 and 0x60020 in turn. The count is lowered and tested after
  // the body, and the loop is left when it reaches 0.
  const RepeatStep repeat{
      3,
      {{0x60000, 16}},
      {kernel_call("kernel", TileAddress::repeat_pointer(0, 0), {TileAddress::absolute(0x70000)})},
      {}};
  // The loop top is 0x4C114 and the exit 0x4C144, just before the frame is popped.
  EXPECT_EQ(
      emitted(TileProgram{0, {repeat}}),
      (Words{0x22BBFFF8, 0x19000003, 0x4FB0F000, 0x19060000, 0x4FB0F001, 0x01B2F001, 0x19370000,
             0x18A13100, 0x01B0F001, 0x22000010, 0x4FB0F001, 0x01B0F000, 0x2200FFFF, 0x4FB0F000,
             0x13013051, 0x1904C114, 0x43000000, 0x22BB0008, 0x1904C200, 0x43000000}));
}

TEST(Repeat, TheFrameHoldsTheCounterAndEveryPointerRoundedToEightBytes) {
  struct FrameCase {
    std::size_t pointers;
    std::uint32_t push;  // add $m11, $m11, -frame
    std::uint32_t pop;   // add $m11, $m11, +frame
  };
  // The frame takes 4 bytes for the counter and 4 for each pointer, rounded up to 8. Three
  // pointers need exactly 16 bytes, while four need 20 and get 24, or 0x18.
  const FrameCase cases[] = {
      {0, 0x22BBFFF8, 0x22BB0008},
      {1, 0x22BBFFF8, 0x22BB0008},
      {3, 0x22BBFFF0, 0x22BB0010},
      {4, 0x22BBFFE8, 0x22BB0018},
  };
  for (const auto& c : cases) {
    const RepeatStep repeat{2, std::vector<RepeatPointer>(c.pointers, {0x60000, 0}), {}, {}};
    const Words words = emitted(TileProgram{0, {repeat}});
    ASSERT_GE(words.size(), 3u) << c.pointers;
    EXPECT_EQ(words.front(), c.push) << c.pointers;
    // The pop is third from the end because the two-word jump to completion follows it.
    EXPECT_EQ(words[words.size() - 3], c.pop) << c.pointers;
    // Push, counter set-up, one setzi/st32 per pointer, one ld32/st32 per
    // pointer to advance it (a stride of 0 adds nothing), the 6-word loop
    // tail, pop, and the jump to completion.
    EXPECT_EQ(words.size(), 1 + 2 + 2 * c.pointers + 2 * c.pointers + 6 + 1 + 2) << c.pointers;
  }
}

TEST(Repeat, PatchesInTheBodyReadTheRemainingCountFromTheFrame) {
  ExchangeStep exchange = exchange_step(true, 0x70000, {0x61000, {1, 0x43A00000}});
  // One value for each of the four passes. The patched word is at offset 0, so its address equals
  // the program's, 0x61000.
  exchange.repeat_patches = {ExchangePatch{0, {0x63000, {10, 20, 30, 40}}}};
  const Words words = emitted(TileProgram{0, {RepeatStep{4, {}, {exchange}, {}}}});
  // After the frame set-up: $m2 word address, $m3 values row, $m4 from frame
  // word 0, $m5 the repeat count, then the patch-word call.
  ASSERT_GE(words.size(), 8u);
  EXPECT_EQ(Words(words.begin() + 3, words.begin() + 8),
            (Words{0x19261000, 0x19363000, 0x01B4F000, 0x19500004, 0x18913280}));
}

TEST(Repeat, TheSetupPatchRunsFirstThenTheRepeatPatchesThenTheExchange) {
  // The shared table has no entry for this routine, so a copy is extended and the other tests keep
  // their symbols.
  SymbolTable with_patch_row = symbols;
  with_patch_row["korvane_static_patch_row"] = 0x4C900;
  ExchangeStep exchange = exchange_step(false, 0x70000, {0x61000, {0x43A00000}});
  exchange.setup_patch = ExchangeSetupPatch{{0x62000, {0}}, {0x62100, {9}}};
  exchange.repeat_patches = {ExchangePatch{0, {0x63000, {10, 20}}}};
  const auto generated =
      emit(TileProgram{0, {RepeatStep{2, {}, {exchange}, {}}}}, with_patch_row, {}, at(0x4C100));
  ASSERT_TRUE(generated) << generated.error().display();
  const Words words = words_of(*generated);
  ASSERT_GE(words.size(), 19u);
  // Both patch calls receive 0x61000 in $m2, and the final call, 0x18A18400, goes to that same
  // address. The exchange therefore has to come last, or it would run before its words were
  // patched for this pass.
  EXPECT_EQ(Words(words.begin() + 3, words.begin() + 19),
            (Words{0x19261000, 0x19362000, 0x19462100, 0x19500001, 0x18913240,  // patch_row
                   0x19261000, 0x19363000, 0x01B4F000, 0x19500002, 0x18913280,  // patch_word
                   0x19870000, 0x438080A4, 0x43F080A7, 0x40C00000, 0x41800001,  // exchange
                   0x18A18400}));
}

TEST(Repeat, TheLargestFrameIsBoundedByTheStoreOffset) {
  // Word 0 is the counter, so 4095 pointers use words 1 to 4095, and 0xFFF is the largest offset a
  // store can encode. One more pointer would need word 0x1000.
  RepeatStep repeat{1, std::vector<RepeatPointer>(4095, {0x60000, 4}), {}, {}};
  EXPECT_TRUE(emit(TileProgram{0, {repeat}}, symbols, {}, at(0x4C100)));
  repeat.iterated_pointers.push_back({0x60000, 4});
  const auto generated = emit(TileProgram{0, {repeat}}, symbols, {}, at(0x4C100));
  ASSERT_FALSE(generated);
  EXPECT_EQ(generated.error().display(),
            "exchange encoding failed: exchange schedule is not encodable: st32 operand");
}

TEST(Repeat, ALargeStrideAndOffsetAreAddedInChunks) {
  const RepeatStep repeat{
      2,
      {{0x60000, 0x8000}},
      {kernel_call("kernel", TileAddress::repeat_pointer(0, 0x10000), {TileAddress::absolute(1)})},
      {}};
  const Words words = emitted(TileProgram{0, {repeat}});
  // One add carries at most 0x7FFF. The offset 0x10000 therefore becomes 0x7FFF + 0x7FFF + 2, and
  // the stride 0x8000 becomes 0x7FFF + 1.
  const Words body = {0x01B2F001, 0x22227FFF, 0x22227FFF, 0x22220002, 0x19300001,
                      0x18A13100, 0x01B0F001, 0x22007FFF, 0x22000001, 0x4FB0F001};
  ASSERT_GE(words.size(), 5 + body.size());
  EXPECT_EQ(Words(words.begin() + 5, words.begin() + 5 + static_cast<long>(body.size())), body);
}

}  // namespace
