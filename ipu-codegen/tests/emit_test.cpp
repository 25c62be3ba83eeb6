/*
 * Pins the exact instruction words generated for small hand-built programs, and the error texts
 * for programs that must be refused. Where only the words or the text matter, tests go through
 * emitted() or failure(), which share a default code address and symbol table; the expected
 * literals depend on both. Tests that need a missing, extra or distant symbol change a copy of
 * that table. The last test calls emit_steps() directly, to reach refusals that validation in
 * emit() would forestall.
 */
#include "ipu_codegen/emit.hpp"

#include <gtest/gtest.h>

#include "../src/lib/emitter.hpp"
#include "emit_fixtures.hpp"

namespace {

using namespace ipu_codegen;
using namespace ipu_codegen::testing;
using Words = std::vector<std::uint32_t>;

// Closes the exchange programs below. It is absent from the expected program words because emit()
// returns rows separately, in exchange_rows.
constexpr std::uint32_t ret = 0x43A00000;

// These addresses reappear in the expected words. A call carries its target divided by four, so
// kernel at 0x4C800 gives 0x18A13200, while the completion address is loaded whole, as in
// 0x1904C200. Moving a symbol means changing those literals.
const SymbolTable runtime_symbols{
    {"korvane_static_complete", 0x4C200},     {"korvane_static_copy_u16", 0x4C600},
    {"korvane_static_sample_cycle", 0x4C700}, {"korvane_static_worker_barrier", 0x4C500},
    {"korvane_static_breakcheck", 0x4C400},   {"kernel", 0x4C800},
};

// Uses EXPECT rather than ASSERT, which cannot be used in a function that returns a value. The
// message, and with it error(), is evaluated only when emission failed; the empty result then
// fails the caller's comparison too.
Words emitted(const TileProgram& program, const CodegenOptions& options = at(0x4C100),
              const SymbolTable& symbols = runtime_symbols, const HostProgram& host = {}) {
  const auto generated = emit(program, symbols, host, options);
  EXPECT_TRUE(generated) << generated.error().display();
  return generated ? words_of(*generated) : Words{};
}

// An unexpected success yields a text that matches no real message, so error() is never called on
// a value.
std::string failure(const TileProgram& program, const CodegenOptions& options = at(0x4C100),
                    const SymbolTable& symbols = runtime_symbols, const HostProgram& host = {}) {
  const auto generated = emit(program, symbols, host, options);
  EXPECT_FALSE(generated);
  return generated ? std::string("(no error)") : generated.error().display();
}

// The first word loads the completion address and the second jumps to it. The byte check fixes the
// order as little-endian: 0x1904C200 is stored as 00 C2 04 19.
TEST(Emit, AProgramWithoutStepsJumpsStraightToCompletion) {
  const auto generated = emit(TileProgram{0, {}}, runtime_symbols, {}, at(0x4C100));
  ASSERT_TRUE(generated);
  EXPECT_EQ(words_of(*generated), (Words{0x1904C200, 0x43000000}));
  EXPECT_EQ(generated->bytes, (std::vector<std::uint8_t>{0x00, 0xC2, 0x04, 0x19, 0, 0, 0, 0x43}));
  EXPECT_TRUE(generated->exchange_rows.empty());
}

// Each pass loads the counter, subtracts one, stores it and leaves if it is zero. A count of 2
// becomes 1 and jumps back, then becomes 0 and takes the branch. That branch holds its target
// divided by four: 0x4C124 gives the 0x13049 in 0x13013049.
TEST(Emit, SeveralInvocationsRunTheStepsInACountedLoop) {
  // The loop starts at 0x4C10C, after the counter is pushed; the exit is 0x4C124.
  EXPECT_EQ(emitted(TileProgram{0, {}}, at(0x4C100, 2)),
            (Words{0x22BBFFF8, 0x19000002, 0x4FB0F000, 0x01B0F000, 0x2200FFFF, 0x4FB0F000,
                   0x13013049, 0x1904C10C, 0x43000000, 0x22BB0008, 0x1904C200, 0x43000000}));
}

// Default options suffice here: without a loop, no word depends on where the code is placed.
TEST(Emit, TheProbeProgramIsFiveWords) {
  const TileProgram probe{0,
                          {kernel_call("korvane_static_breakcheck", TileAddress::absolute(0x4C000),
                                       {TileAddress::absolute(0x4C000)})}};
  const auto generated = emit(probe, runtime_symbols, HostProgram{}, CodegenOptions{});
  ASSERT_TRUE(generated);
  EXPECT_EQ(words_of(*generated),
            (Words{0x1924C000, 0x1934C000, 0x18A13100, 0x1904C200, 0x43000000}));
  EXPECT_EQ(generated->bytes.size(), 20u);
}

// The output goes to $m2, and inputs and then arguments follow from $m3 upwards. A value beyond 20
// bits takes three words: 0x12345678 is loaded as 0x12345, shifted left by 12, and 0x678 is added.
// The argument 0x100000 takes the same path although the part added is zero.
TEST(Emit, AKernelCallLoadsOutputInputsThenArguments) {
  const TileProgram program{
      0,
      {kernel_call("kernel", TileAddress::absolute(0x60000),
                   {TileAddress::absolute(0x61000), TileAddress::absolute(0x12345678)},
                   {7, 0x100000})}};
  EXPECT_EQ(emitted(program),
            (Words{0x19260000, 0x19361000, 0x19412345, 0x4244A00C, 0x22440678, 0x19500007,
                   0x19600100, 0x4266A00C, 0x22660000, 0x18A13200, 0x1904C200, 0x43000000}));
}

// The first word sets the number of pairs in $m4, then come the call and one source and
// destination word per copy, so three copies give a count of 3 and six table words.
TEST(Emit, ConsecutiveHalfwordCopiesShareOneTable) {
  EXPECT_EQ(emitted(TileProgram{0, {copy_u16(0x60000, 0x60100), copy_u16(0x60002, 0x60102)}}),
            (Words{0x19400002, 0x18A13180, 0x00060000, 0x00060100, 0x00060002, 0x00060102,
                   0x1904C200, 0x43000000}));
  EXPECT_EQ(emitted(TileProgram{0, {copy_u16(1, 2), copy_u16(3, 4), copy_u16(5, 6)}}),
            (Words{0x19400003, 0x18A13180, 1, 2, 3, 4, 5, 6, 0x1904C200, 0x43000000}));
}

TEST(Emit, AProfileSampleSplitsTheCopyTable) {
  const StepProfile after{std::nullopt, 0x70000};
  const StepProfile before{0x70010, std::nullopt};
  // A sample is itself two instructions, an address load and a call, so it cannot stand among the
  // data words of a table.
  const Words sample_after = {0x19270000, 0x18A131C0};
  const Words sample_before = {0x19270010, 0x18A131C0};
  // The middle step's sample follows the table it closes.
  EXPECT_EQ(emitted(TileProgram{0, {copy_u16(1, 2), copy_u16(3, 4, after), copy_u16(5, 6)}}),
            (Words{0x19400002, 0x18A13180, 1, 2, 3, 4, sample_after[0], sample_after[1], 0x19400001,
                   0x18A13180, 5, 6, 0x1904C200, 0x43000000}));
  // A step with a sample before it starts a table of its own, sample first.
  EXPECT_EQ(emitted(TileProgram{0, {copy_u16(1, 2), copy_u16(3, 4, before)}}),
            (Words{0x19400001, 0x18A13180, 1, 2, sample_before[0], sample_before[1], 0x19400001,
                   0x18A13180, 3, 4, 0x1904C200, 0x43000000}));
  // The first step's own sample after ends its table at once.
  EXPECT_EQ(emitted(TileProgram{0, {copy_u16(1, 2, after), copy_u16(3, 4)}}),
            (Words{0x19400001, 0x18A13180, 1, 2, sample_after[0], sample_after[1], 0x19400001,
                   0x18A13180, 3, 4, 0x1904C200, 0x43000000}));
}

// A table entry holds two fixed addresses and stands for exactly one halfword, so a count of 2 or
// a repeat pointer keeps a step out of it.
TEST(Emit, CopiesThatCannotJoinATableAreOrdinaryCalls) {
  ComputeStep two_halfwords = copy_u16(0x60000, 0x60100);
  two_halfwords.arguments = {2};
  EXPECT_EQ(emitted(TileProgram{0, {two_halfwords}}),
            (Words{0x19260100, 0x19360000, 0x19400002, 0x18A13180, 0x1904C200, 0x43000000}));

  ComputeStep through_pointer = copy_u16(0, 0x60100);
  through_pointer.input_addresses = {TileAddress::repeat_pointer(0, 4)};
  RepeatStep repeat{1, {{0x60000, 0}}, {through_pointer}, {}};
  const Words words = emitted(TileProgram{0, {repeat}});
  // The input is read from word 1 of the repeat frame, where pointer 0 lives, and then the step's
  // offset of 4 is added. Five words of loop set-up come first: the three an empty repeat has, and
  // two more for the one pointer.
  const Words body = {0x19260100, 0x01B3F001, 0x22330004, 0x19400001, 0x18A13180};
  ASSERT_GE(words.size(), 5u + body.size());
  EXPECT_EQ(Words(words.begin() + 5, words.begin() + 5 + static_cast<long>(body.size())), body);
  // A copy run stops at a step that is not a copy.
  const Words mixed = emitted(TileProgram{0, {copy_u16(1, 2), two_halfwords, copy_u16(3, 4)}});
  EXPECT_EQ(mixed, (Words{0x19400001, 0x18A13180, 1, 2, 0x19260100, 0x19360000, 0x19400002,
                          0x18A13180, 0x19400001, 0x18A13180, 3, 4, 0x1904C200, 0x43000000}));
}

// Both kinds set the incoming base, clear the exchange state and finally call the row at 0x61000.
// Between these, the active one waits at the worker barrier before it starts the exchange, while
// the idle one has only two fixed words.
TEST(Emit, ActiveAndInactiveExchangeSequences) {
  const PlacedExchangeRow active_row{0x61000, {0x12345678, ret}};
  const auto active = emit(TileProgram{0, {exchange_step(true, 0x70000, active_row)}},
                           runtime_symbols, {}, at(0x4C100));
  ASSERT_TRUE(active);
  EXPECT_EQ(words_of(*active), (Words{0x19870000, 0x438080A4, 0x43F080A7, 0x18713140, 0x19800001,
                                      0x438080A6, 0x41800003, 0x18A18400, 0x1904C200, 0x43000000}));
  EXPECT_EQ(active->exchange_rows, std::vector<PlacedExchangeRow>{active_row});

  const PlacedExchangeRow idle_row{0x61000, {ret}};
  EXPECT_EQ(emitted(TileProgram{0, {exchange_step(false, 0x70000, idle_row)}}),
            (Words{0x19870000, 0x438080A4, 0x43F080A7, 0x40C00000, 0x41800001, 0x18A18400,
                   0x1904C200, 0x43000000}));
}

TEST(Emit, AnInactiveExchangeNeedsNoWorkerBarrier) {
  SymbolTable symbols = runtime_symbols;
  symbols.erase("korvane_static_worker_barrier");
  const TileProgram idle{0, {exchange_step(false, 0, {0x61000, {ret}})}};
  EXPECT_TRUE(emit(idle, symbols, {}, at(0x4C100)));
  // An active exchange anywhere, even inside a repeat body, needs it.
  const TileProgram nested{0,
                           {RepeatStep{2, {}, {exchange_step(true, 0, {0x61000, {1, ret}})}, {}}}};
  EXPECT_EQ(failure(nested, at(0x4C100), symbols),
            "invalid tile program: missing runtime symbol korvane_static_worker_barrier");
}

// The shared row is used by two steps but returned once. The steps reach 0x62000 first, yet the
// result begins with 0x61000, because rows are ordered by address and not by use.
TEST(Emit, ExchangeRowsAreCollectedOncePerAddressInAddressOrder) {
  const PlacedExchangeRow shared{0x62000, {1, ret}};
  ExchangeStep patched = exchange_step(true, 0, shared);
  patched.setup_patch = ExchangeSetupPatch{{0x63000, {0}}, {0x61000, {9}}};
  patched.repeat_patches = {ExchangePatch{1, {0x64000, {5, 6}}}};
  SymbolTable symbols = runtime_symbols;
  // The shared table has no patch routines, so this copy adds them for the patched exchange.
  symbols["korvane_static_patch_row"] = 0x4C900;
  symbols["korvane_static_patch_word"] = 0x4CA00;
  const TileProgram program{0, {exchange_step(true, 0, shared), RepeatStep{2, {}, {patched}, {}}}};
  const auto generated = emit(program, symbols, {}, at(0x4C100));
  ASSERT_TRUE(generated) << generated.error().display();
  EXPECT_EQ(
      generated->exchange_rows,
      (std::vector<PlacedExchangeRow>{{0x61000, {9}}, shared, {0x63000, {0}}, {0x64000, {5, 6}}}));

  // Same address but different words: one address can hold only one of the two rows.
  const TileProgram conflicting{
      0,
      {exchange_step(true, 0, shared), exchange_step(true, 0, {0x62000, {2, ret}})}};
  EXPECT_EQ(failure(conflicting), "invalid tile program: different exchange rows share an address");
}

TEST(Emit, CycleSamplesSurroundInvocationsAndSteps) {
  CodegenOptions options = at(0x4C100);
  options.initial_profile_address = 0x70000;
  options.final_profile_address = 0x70004;
  const StepProfile profile{0x70008, 0x7000C};
  ExchangeStep exchange = exchange_step(false, 0, {0x61000, {ret}});
  exchange.profile = profile;
  const TileProgram program{
      0,
      {kernel_call("kernel", TileAddress::absolute(1), {TileAddress::absolute(2)}, {}, profile),
       exchange, RepeatStep{1, {}, {}, profile}}};
  // A repeat's samples surround the whole loop, not each pass. Sample words also move the code
  // after them: 24 words precede the loop start, hence 0x4C100 + 96 = 0x4C160, and the exit at
  // word 30 is 0x4C178, or 0x1305E after division by four.
  EXPECT_EQ(emitted(program, options),
            (Words{0x19270000, 0x18A131C0,                          // initial
                   0x19270008, 0x18A131C0, 0x19200001, 0x19300002,  // kernel
                   0x18A13200, 0x1927000C, 0x18A131C0,              //
                   0x19270008, 0x18A131C0, 0x19800000, 0x438080A4,  // exchange
                   0x43F080A7, 0x40C00000, 0x41800001, 0x18A18400,  //
                   0x1927000C, 0x18A131C0,                          //
                   0x19270008, 0x18A131C0, 0x22BBFFF8, 0x19000001,  // repeat
                   0x4FB0F000, 0x01B0F000, 0x2200FFFF, 0x4FB0F000,  //
                   0x1301305E, 0x1904C160, 0x43000000, 0x22BB0008,  //
                   0x1927000C, 0x18A131C0,                          //
                   0x19270004, 0x18A131C0,                          // final
                   0x1904C200, 0x43000000}));
  SymbolTable symbols = runtime_symbols;
  symbols.erase("korvane_static_sample_cycle");
  EXPECT_EQ(failure(program, options, symbols),
            "invalid tile program: missing runtime symbol korvane_static_sample_cycle");
}

TEST(Emit, EmissionFailuresAsTheUserSeesThem) {
  const TileProgram probe{7,
                          {kernel_call("korvane_static_breakcheck", TileAddress::absolute(0x4C000),
                                       {TileAddress::absolute(0x4C000)})}};
  SymbolTable without_complete = runtime_symbols;
  without_complete.erase("korvane_static_complete");
  SymbolTable far_kernel = runtime_symbols;
  far_kernel["korvane_static_breakcheck"] = 0x200000;
  const TileProgram far_exchange{0, {exchange_step(false, 0, {0x200000, {ret}})}};
  const TileProgram invalid_program{0, {kernel_call("", TileAddress::absolute(0), {})}};

  // The kernel is missing from the empty table as well, but the completion symbol is reported
  // first.
  EXPECT_EQ(failure(probe, at(0x4C100), SymbolTable{}),
            "invalid tile program: missing runtime symbol korvane_static_complete");
  EXPECT_EQ(failure(probe, at(0x4C100), without_complete),
            "invalid tile program: missing runtime symbol korvane_static_complete");
  EXPECT_EQ(failure(TileProgram{
                7,
                {kernel_call("absent", TileAddress::absolute(0), {TileAddress::absolute(0)})}}),
            "invalid tile program: tile 7 references missing kernel symbol absent");
  // Divided by four, 0x200000 is 0x80000, which the call encoder refuses. The exchange below meets
  // the same limit because its row is also reached by a call.
  EXPECT_EQ(failure(probe, at(0x4C100), far_kernel),
            "exchange encoding failed: exchange schedule is not encodable: call operand");
  EXPECT_EQ(failure(far_exchange),
            "exchange encoding failed: exchange schedule is not encodable: call operand");
  // The loop's exit branch lies beyond the branch range.
  EXPECT_EQ(failure(TileProgram{0, {}}, at(0x1FFFF0, 2)),
            "exchange encoding failed: exchange schedule is not encodable: brz operand");
  // Two words fill the space up to 2^32, so the third would have no 32-bit address.
  EXPECT_EQ(failure(TileProgram{0, {}}, at(0xFFFFFFF8, 2)),
            "invalid tile program: generated code address overflow");
  // The invocation count is checked before the program itself.
  EXPECT_EQ(failure(invalid_program, at(0x4C100, 0)),
            "invalid tile program: invocation count must be nonzero");
  // With a usable invocation count, the same program gets as far as its own check.
  EXPECT_EQ(failure(invalid_program), "invalid tile program: compute symbol is empty");
}

// The outer text adds a prefix, while source() must still give the encoder's bare message.
TEST(Emit, AnEncoderRefusalKeepsTheEncoderErrorAsItsCause) {
  const auto generated = emit(TileProgram{0, {}}, runtime_symbols, {}, at(0x1FFFF0, 2));
  ASSERT_FALSE(generated);
  EXPECT_EQ(generated.error(), CodegenError(ipu_exchange::ExchangeError::schedule("brz operand")));
  ASSERT_NE(generated.error().source(), nullptr);
  EXPECT_EQ(generated.error().source()->display(),
            "exchange schedule is not encodable: brz operand");
}

// Texts that validation keeps emit() from reaching, produced by the walk
// itself as a caller that skipped validation would meet them.
TEST(EmitSteps, RefusesWhatValidationWouldHaveCaught) {
  using namespace ipu_codegen::detail;
  // Every walk gets a fresh code buffer and emitter, so words left by a refused step cannot affect
  // the next case.
  const auto walk = [](const std::vector<TileStep>& steps, std::optional<RepeatScope> scope) {
    TileCode code;
    Emitter e{code, 3, runtime_symbols, 0x4C100, 0x4C500, {}};
    const Status status = emit_steps(e, steps, scope);
    return status ? std::string("(no error)") : status.error().display();
  };
  ExchangeStep patched = exchange_step(true, 0, {0x61000, {1, ret}});
  patched.repeat_patches = {ExchangePatch{0, {0x64000, {5}}}};
  const auto pointer_call = [](std::uint16_t index) {
    return kernel_call("kernel", TileAddress::repeat_pointer(index, 0), {TileAddress::absolute(0)});
  };
  const auto operands = [](std::size_t inputs, std::size_t arguments) {
    return kernel_call("kernel", TileAddress::absolute(0),
                       std::vector<TileAddress>(inputs, TileAddress::absolute(0)),
                       std::vector<std::uint32_t>(arguments, 0));
  };
  EXPECT_EQ(walk({patched}, std::nullopt), "invalid tile program: exchange patches outside repeat");
  EXPECT_EQ(walk({pointer_call(0)}, std::nullopt),
            "invalid tile program: repeat pointer used outside repeat body");
  EXPECT_EQ(walk({pointer_call(2)}, RepeatScope{2, 1}),
            "invalid tile program: repeat pointer index is out of range");
  EXPECT_EQ(walk({operands(256, 0)}, std::nullopt),
            "invalid tile program: kernel input count exceeds u8");
  // Inputs start at $m3, so 253 of them put the first argument at 3 + 253 = 256, just past 8 bits.
  EXPECT_EQ(walk({operands(253, 0)}, std::nullopt),
            "invalid tile program: kernel input register overflow");
  // Registers beyond $m15 fail in the encoder long before 8 bits run out:
  // the encoder of the instruction that would load the register, after the
  // operand's own checks.
  EXPECT_EQ(walk({operands(1, 13)}, std::nullopt),
            "exchange encoding failed: exchange schedule is not encodable: setzi operand");
  // Fourteen inputs run from $m3 to number 16, so the last is refused. Above, one input and
  // thirteen arguments end at the same number.
  EXPECT_EQ(walk({operands(14, 0)}, std::nullopt),
            "exchange encoding failed: exchange schedule is not encodable: setzi operand");
  // Thirteen absolute inputs fill $m3 to $m15, which leaves the pointer for number 16.
  std::vector<TileAddress> pointer_last(13, TileAddress::absolute(0));
  pointer_last.push_back(TileAddress::repeat_pointer(0, 0));
  const TileStep pointer_in_m16 = kernel_call("kernel", TileAddress::absolute(0), pointer_last);
  EXPECT_EQ(walk({pointer_in_m16}, RepeatScope{1, 1}),
            "exchange encoding failed: exchange schedule is not encodable: ld32 operand");
  // Without a scope the pointer's own check fails before the register number is looked at.
  EXPECT_EQ(walk({pointer_in_m16}, std::nullopt),
            "invalid tile program: repeat pointer used outside repeat body");
}

}  // namespace
