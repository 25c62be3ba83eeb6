// Tests of the tile interpreter: what each instruction does, how a context
// stops (trap, halt, each exception) with its state, status and pc, the
// instruction budget, traces, and words injected by the debug interface.

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "ipu_isa/interpreter.hpp"

namespace ipu_isa {
namespace {

// Where programs are loaded unless a test gives another address. It must be word aligned and
// inside tile memory, or the first fetch would fault.
constexpr std::uint32_t code = 0x4C000;

// Encodes one instruction. A failed encoding fails the test with the error's text and yields 0,
// which the interpreter rejects as an invalid instruction, so a bad program cannot pass for a
// working one.
std::uint32_t w(Opcode opcode, std::initializer_list<std::int64_t> operands) {
  const std::vector<std::int64_t> list(operands);
  const auto word = encode(opcode, list);
  EXPECT_TRUE(word.has_value()) << (word ? "" : word.error().display());
  return word.value_or(0);
}

// A context and its memory with a program loaded at consecutive words and the context started on
// the first. Registers, the tile number or control values are set after construction and before
// run().
struct Tile {
  TileContext context;
  TileMemory memory;

  explicit Tile(const std::vector<std::uint32_t>& program, std::uint32_t at = code) {
    for (std::size_t i = 0; i < program.size(); ++i) {
      EXPECT_TRUE(memory.write32(at + static_cast<std::uint32_t>(4 * i), program[i]));
    }
    context.start(at);
  }
  // The default budget is far above what these programs need, and it ends a program that loops by
  // mistake.
  RunResult run(std::uint64_t budget = 1000) { return ipu_isa::run(context, memory, budget); }
};

TEST(Interpreter, ArithmeticAndShifts) {
  Tile tile({
      w(Opcode::Setzi, {1, 0xFFFFF}),
      w(Opcode::Add, {2, 1, -0x10}),  // 0xfffef
      w(Opcode::Setzi, {3, 0}),
      w(Opcode::Add, {3, 3, -1}),  // wraps to 0xffffffff
      w(Opcode::Shl, {4, 1, 12}),  // 0xfffff000
      w(Opcode::Shl, {5, 1, 32}),  // 0
      w(Opcode::Shl, {6, 1, 31}),  // 0x80000000
      w(Opcode::Sub, {7, 2, 1}),   // -16
      w(Opcode::Sub, {8, 1, 1}),
      w(Opcode::Halt, {}),
  });
  const RunResult result = tile.run();
  EXPECT_EQ(result.reason, StopReason::Halted);
  // The halt counts as well, so all ten words are executed, while the pc stays on the halt at
  // index 9, which is code + 36.
  EXPECT_EQ(result.executed, 10u);
  const auto& m = tile.context.m;
  EXPECT_EQ(m[2], 0xFFFEFu);
  EXPECT_EQ(m[3], 0xFFFFFFFFu);
  EXPECT_EQ(m[4], 0xFFFFF000u);
  EXPECT_EQ(m[5], 0u);
  EXPECT_EQ(m[6], 0x80000000u);
  // 0xFFFEF - 0xFFFFF is -16, stored modulo 2^32.
  EXPECT_EQ(m[7], 0xFFFFFFF0u);
  EXPECT_EQ(m[8], 0u);
  EXPECT_EQ(tile.context.state, ContextState::Stopped);
  EXPECT_EQ(tile.context.pc, code + 36);
  // Still 0, because halting raises no exception.
  EXPECT_EQ(tile.context.status, 0u);
  EXPECT_EQ(tile.context.cycles, 10u);
}

TEST(Interpreter, ShiftsMasksProductsAndTheTileNumber) {
  Tile tile({
      w(Opcode::Setzi, {1, 0xFFFFF}),
      w(Opcode::Shl, {1, 1, 12}),      // 0xfffff000
      w(Opcode::Shr, {2, 1, 4}),       // 0x0fffff00: logical, no sign copied in
      w(Opcode::Shr, {3, 1, 31}),      // 1
      w(Opcode::Shr, {4, 1, 32}),      // 0
      w(Opcode::Shr, {5, 1, 0}),       // unchanged
      w(Opcode::Get, {6, 4}),          // the physical tile
      w(Opcode::Get, {7, 3}),          // no such register: 0
      w(Opcode::And, {8, 1, 0xF0F0}),  // 0xf000
      w(Opcode::Mul, {9, 6, 368}),     // 1471 * 368
      w(Opcode::Mul, {10, 1, 16}),     // wraps: 0xffff0000
      w(Opcode::Halt, {}),
  });
  // Set after the constructor has started the context, and read only when the get executes.
  tile.context.tile = 1471;
  EXPECT_EQ(tile.run().reason, StopReason::Halted);
  const auto& m = tile.context.m;
  EXPECT_EQ(m[2], 0x0FFFFF00u);
  EXPECT_EQ(m[3], 1u);
  EXPECT_EQ(m[4], 0u);
  EXPECT_EQ(m[5], 0xFFFFF000u);
  EXPECT_EQ(m[6], 1471u);
  // The get still writes its destination when the number is unknown, and the value is 0.
  EXPECT_EQ(m[7], 0u);
  EXPECT_EQ(m[8], 0xF000u);
  EXPECT_EQ(m[9], 1471u * 368u);
  // 0xFFFFF000 * 16 is 0xFFFFF0000, of which the low 32 bits remain.
  EXPECT_EQ(m[10], 0xFFFF0000u);
  EXPECT_EQ(disassemble(w(Opcode::Shr, {2, 1, 4})), "shr $m2, $m1, 4");
  EXPECT_EQ(disassemble(w(Opcode::And, {8, 1, 0xF0F0})), "and $m8, $m1, 0xf0f0");
  EXPECT_EQ(disassemble(w(Opcode::Mul, {9, 6, 368})), "mul $m9, $m6, 368");
}

TEST(Interpreter, BranchesLoopsAndCalls) {
  // A counted loop calling a subroutine that adds 3 to $m2, then a return.
  Tile tile({
      w(Opcode::Setzi, {1, 5}),            // 0x4c000
      w(Opcode::Call, {10, code + 0x20}),  // 0x4c004 loop
      w(Opcode::Add, {1, 1, -1}),          // 0x4c008
      w(Opcode::Brnz, {1, code + 4}),      // 0x4c00c
      w(Opcode::Brz, {1, code + 0x1C}),    // 0x4c010 taken
      w(Opcode::Trap, {1}),                // 0x4c014 never
      w(Opcode::Trap, {1}),                // 0x4c018 never
      w(Opcode::Halt, {}),                 // 0x4c01c
      w(Opcode::Add, {2, 2, 3}),           // 0x4c020 subroutine
      w(Opcode::Br, {10}),                 // 0x4c024
  });
  EXPECT_EQ(tile.run().reason, StopReason::Halted);
  // The loop runs five times and adds 3 each time. The brnz is taken four times and falls through
  // once $m1 reaches 0, which is also what makes the brz jump over the two traps.
  EXPECT_EQ(tile.context.m[2], 15u);
  // The address after the call at code + 4, which the br in the subroutine returns to.
  EXPECT_EQ(tile.context.m[10], code + 8);
  EXPECT_EQ(tile.context.pc, code + 0x1C);
}

TEST(Interpreter, LoadsAndStoresUseBaseDeltaAndScaledOffset) {
  Tile tile({
      w(Opcode::Setzi, {1, 0x60000}),
      w(Opcode::Setzi, {2, 0x10}),
      w(Opcode::Setzi, {3, 0xA1B2C}),
      w(Opcode::Shl, {3, 3, 12}),      // 0xa1b2c000
      w(Opcode::St32, {3, 1, 2, 3}),   // mem32[0x6001c]
      w(Opcode::Ld32, {4, 1, 15, 7}),  // mem32[0x6001c]
      w(Opcode::Ldz16, {5, 1, 2, 7}),  // mem16[0x6001e] = 0xa1b2
      w(Opcode::St16, {4, 1, 15, 1}),  // mem16[0x60002] = 0xc000
      w(Opcode::Halt, {}),
  });
  EXPECT_EQ(tile.run().reason, StopReason::Halted);
  // The store adds 0x60000 + 0x10 + 4 * 3. The load reaches the same address with 4 * 7 and $m15,
  // which no word here writes and which adds 0.
  EXPECT_EQ(tile.memory.read32(0x6001C), 0xA1B2C000u);
  EXPECT_EQ(tile.context.m[4], 0xA1B2C000u);
  // Halfword offsets scale by 2, so 0x60000 + 0x10 + 2 * 7 is 0x6001E, the upper half of the
  // stored word in little-endian order.
  EXPECT_EQ(tile.context.m[5], 0xA1B2u);
  // The halfword 0xC000 went to 0x60002, so it forms the upper half of this word, and the lower
  // half was never written.
  EXPECT_EQ(tile.memory.read32(0x60000), 0xC0000000u);
}

TEST(Interpreter, ControlRegistersAndCsrs) {
  Tile tile({
      w(Opcode::Setzi, {8, 0x70000}),
      w(Opcode::Put, {0xA4, 8}),
      w(Opcode::Get, {1, csr_pc}),
      w(Opcode::Get, {2, csr_cycles}),
      w(Opcode::Get, {3, csr_status}),
      w(Opcode::Get, {4, 0x55}),
      w(Opcode::Sync, {0xC00000}),
      w(Opcode::Halt, {}),
  });
  // A nonzero start value shows that get with an unknown number writes 0 instead of leaving the
  // register alone.
  tile.context.m[4] = 99;
  EXPECT_EQ(tile.run().reason, StopReason::Halted);
  EXPECT_EQ(tile.context.control[0xA4], 0x70000u);
  // The pc of the get itself, the third word, not of the word after it.
  EXPECT_EQ(tile.context.m[1], code + 8);
  // Three words ran before this get, which does not count itself.
  EXPECT_EQ(tile.context.m[2], 3u);
  EXPECT_EQ(tile.context.m[3], 0u);
  EXPECT_EQ(tile.context.m[4], 0u);
}

// How a context stops: reason, state, status word and where the pc stays.
TEST(Interpreter, StopsWithStateStatusAndPc) {
  // The expected state after a run. The status holds the exception number from bit 4 up, so 2
  // gives 0x20 and 12 gives 0xC0. The executed count includes a trap or halt but not a word that
  // faults.
  struct Case {
    const char* name;
    std::vector<std::uint32_t> program;
    StopReason reason;
    ContextState state;
    std::uint32_t status;
    std::uint32_t pc;
    std::uint64_t executed;
  };
  const Case cases[] = {
      {"trap 0",
       {0x19000001, 0x44000000},
       StopReason::Trapped,
       ContextState::Trapped,
       0x20,
       code + 4,
       2},
      {"trap 1", {0x44000001}, StopReason::Trapped, ContextState::Trapped, 0x30, code, 1},
      {"halt", {0x19000001, 0x45000000}, StopReason::Halted, ContextState::Stopped, 0, code + 4, 2},
      {"unknown word",
       {0x19000001, 0x00000000},
       StopReason::Exception,
       ContextState::Trapped,
       0xC0,
       code + 4,
       1},
      {"br with low bits",
       {0x43000001},
       StopReason::Exception,
       ContextState::Trapped,
       0xC0,
       code,
       0},
      {"load below memory",
       {0x19000000, 0x01000000},
       StopReason::Exception,
       ContextState::Trapped,
       0x80,
       code + 4,
       1},
      {"misaligned load",
       {0x19060002, 0x0100F000},
       StopReason::Exception,
       ContextState::Trapped,
       0x80,
       code + 4,
       1},
      {"store at the end",
       {0x190E8000, 0x4F00F000},
       StopReason::Exception,
       ContextState::Trapped,
       0x80,
       code + 4,
       1},
      {"misaligned halfword",
       {0x19060001, 0x5000F000},
       StopReason::Exception,
       ContextState::Trapped,
       0x80,
       code + 4,
       1},
      // A branch outside memory stops on the pc it could not fetch.
      {"branch below memory",
       {0x19000100, 0x43000000},
       StopReason::Exception,
       ContextState::Trapped,
       0xA0,
       0x100,
       2},
      {"misaligned pc",
       {0x1904C002, 0x43000000},
       StopReason::Exception,
       ContextState::Trapped,
       0xA0,
       0x4C002,
       2},
      {"run off the end", {}, StopReason::Exception, ContextState::Trapped, 0xA0, 0xE8000, 0},
  };
  for (const Case& c : cases) {
    // The empty program stands for running off the end: its one sync is placed in the last word of
    // memory, so the next pc is 0xE8000, just outside.
    const std::uint32_t at = c.program.empty() ? 0xE7FFC : code;
    std::vector<std::uint32_t> program = c.program;
    if (program.empty()) program = {0x40000000};  // one sync, then past the end
    Tile tile(program, at);
    const RunResult result = tile.run();
    EXPECT_EQ(result.reason, c.reason) << c.name;
    EXPECT_EQ(tile.context.state, c.state) << c.name;
    EXPECT_EQ(tile.context.status, c.status) << c.name;
    EXPECT_EQ(tile.context.pc, c.pc) << c.name;
    // The sync put in for the empty program executes normally and is not in the table's count, so
    // one is added.
    EXPECT_EQ(result.executed, c.executed + (c.program.empty() ? 1 : 0)) << c.name;
  }
}

TEST(Interpreter, TrapStatusDecodesAsPatchedBreak0) {
  Tile tile({0x44000000});
  EXPECT_EQ(tile.run().reason, StopReason::Trapped);
  // Decoded from the status word that the trap left behind.
  EXPECT_EQ(tile.context.exception(), TileException::PatchedBreak0);
  EXPECT_EQ(architecture_name(tile.context.exception()), "TEXCPT_PBRK0");
  EXPECT_EQ(architecture_name(exception_from_status(0x1F5)), "TEXCPT_IBRK");
  // A stopped context does not run again until it is restarted.
  EXPECT_EQ(tile.run().reason, StopReason::NotRunning);
}

TEST(Interpreter, BudgetStopsAndResumes) {
  Tile tile({
      w(Opcode::Add, {1, 1, 1}),
      w(Opcode::Setzi, {0, code}),
      w(Opcode::Br, {0}),
  });
  // Each round is three words, so seven words make two full rounds and one more add. That leaves
  // $m1 at 3 and the pc on the setzi.
  RunResult result = tile.run(7);
  EXPECT_EQ(result.reason, StopReason::BudgetExhausted);
  EXPECT_EQ(result.executed, 7u);
  // Running out of budget is no stop for the context: it keeps running and the next call carries
  // on from the saved pc.
  EXPECT_EQ(tile.context.state, ContextState::Running);
  EXPECT_EQ(tile.context.pc, code + 4);
  EXPECT_EQ(tile.context.m[1], 3u);
  result = tile.run(2);
  // Two more words, the setzi and the br, finish the third round. The cycle count adds up over
  // both calls: 7 + 2.
  EXPECT_EQ(tile.context.pc, code);
  EXPECT_EQ(tile.context.cycles, 9u);
  // With a budget of 0 the loop is never entered.
  EXPECT_EQ(tile.run(0).executed, 0u);
}

TEST(Interpreter, TraceReportsEveryWrite) {
  Tile tile({
      w(Opcode::Setzi, {1, 0x60000}), w(Opcode::St32, {1, 1, 15, 1}), w(Opcode::Put, {0x70, 1}),
      w(Opcode::Sync, {0}), w(Opcode::Ld32, {2, 15, 15, 0}),  // address 0: invalid
  });
  std::vector<TraceEvent> events;
  const RunResult result =
      run(tile.context, tile.memory, 100, [&](const TraceEvent& e) { events.push_back(e); });
  EXPECT_EQ(result.reason, StopReason::Exception);
  // One event for each of the five words, including the sync, which writes nothing, and the load
  // that faults.
  ASSERT_EQ(events.size(), 5u);
  using E = TraceEvent::Effect;
  EXPECT_EQ(events[0].effect, E::Register);
  EXPECT_EQ(events[0].target, 1u);
  EXPECT_EQ(events[0].value, 0x60000u);
  EXPECT_EQ(events[1].effect, E::Memory);
  // 0x60000 from $m1, 0 from $m15 and one word of offset.
  EXPECT_EQ(events[1].target, 0x60004u);
  EXPECT_EQ(events[1].width, 4);
  EXPECT_EQ(events[2].effect, E::Control);
  EXPECT_EQ(events[2].target, 0x70u);
  EXPECT_EQ(events[3].effect, E::None);
  EXPECT_EQ(events[3].pc, code + 12);
  EXPECT_EQ(events[4].effect, E::Exception);
  // For an exception the target is the exception number; 8 is the invalid memory address, which
  // shows as 0x80 in the status.
  EXPECT_EQ(events[4].target, 8u);
  // The event of a faulting load still carries the word that was fetched.
  EXPECT_EQ(events[4].word, tile.memory.read32(code + 16));
}

// The driver reads status and pc with "get $m0, 1" or "get $m0, 0" followed
// by "put 0x70, $m0"; the context's own $m0 must survive.
TEST(Interpreter, DebugWordsReadStatusAndPcWithoutTouchingRegisters) {
  // The first word puts 7 in $m0, so the final checks can tell the context's own register from the
  // debug one.
  Tile tile({0x19000007, 0x44000000});
  ASSERT_EQ(tile.run().reason, StopReason::Trapped);
  ASSERT_TRUE(execute_debug(tile.context, tile.memory, 0x41000001).ok);
  ASSERT_TRUE(execute_debug(tile.context, tile.memory, 0x43008070).ok);
  // 0x20 is the status of trap 0. The value passed from the get to the put through the debug $m0.
  EXPECT_EQ(tile.context.control[debug_data_register], 0x20u);
  ASSERT_TRUE(execute_debug(tile.context, tile.memory, 0x41000000).ok);
  ASSERT_TRUE(execute_debug(tile.context, tile.memory, 0x43008070).ok);
  // The pc still points at the trap, since neither the trap nor the injected words move it.
  EXPECT_EQ(tile.context.control[debug_data_register], code + 4);
  EXPECT_EQ(tile.context.m[0], 7u);
  EXPECT_EQ(tile.context.pc, code + 4);
  EXPECT_EQ(tile.context.state, ContextState::Trapped);
}

// Injects words that would change control flow, a word that does not decode and a load that fails
// on its address. None of them may alter the context's pc, state or registers.
TEST(Interpreter, DebugWordsThatChangeControlFlowAreRefused) {
  struct Case {
    std::uint32_t word;
    TileException exception;
  };
  const Case cases[] = {
      {0x43000000, TileException::InvalidInstruction},  // br
      {0x18A13000, TileException::InvalidInstruction},  // call
      {0x13013000, TileException::InvalidInstruction},  // brz
      {0x44000000, TileException::InvalidInstruction},  // trap
      {0x45000000, TileException::InvalidInstruction},  // halt
      {0x00000000, TileException::InvalidInstruction},
      {0x01000000, TileException::InvalidMemoryAddress},  // ld32 from 0
  };
  for (const Case& c : cases) {
    Tile tile({0x45000000});
    // Taken before the injection, so the comparison does not depend on which values start() sets.
    const TileContext before = tile.context;
    const DebugResult result = execute_debug(tile.context, tile.memory, c.word);
    EXPECT_FALSE(result.ok) << std::hex << c.word;
    // The load from 0 is a permitted instruction and gets past the refusal, so its failure has to
    // be told apart as an address error.
    EXPECT_EQ(result.exception, c.exception) << std::hex << c.word;
    EXPECT_EQ(tile.context.pc, before.pc);
    EXPECT_EQ(tile.context.state, before.state);
    EXPECT_EQ(tile.context.m, before.m);
  }
}

}  // namespace
}  // namespace ipu_isa
