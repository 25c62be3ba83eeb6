// The step loop. Each word is decoded through the table's top-byte index and
// executed by a switch whose operand fields come from the constexpr table, so
// the compiler folds every shift and mask into the case. Tracing is a
// template parameter: the untraced loop carries no hook test per word.

#include "ipu_isa/interpreter.hpp"

#include "support/bytes.hpp"

namespace ipu_isa {

namespace {

// How one word ended. Only Next lets the loop go on; run_loop turns the others into a stop reason
// or an exception.
enum class Outcome : std::uint8_t { Next, Trap0, Trap1, Halt, InvalidInstruction, InvalidAddress };

// The number i follows the operand order of the table entry, so reordering an entry's operands
// changes what the switch in execute reads.
template <Opcode op, std::size_t i>
[[nodiscard]] constexpr std::uint32_t field(std::uint32_t word) {
  return info(op).operands[i].extract(word);
}

// Branch and call targets are stored as word numbers in operand 1: 0x13001 << 2 is 0x4C004. The
// result is always word aligned, but its range is checked only when the loop fetches from it.
template <Opcode op>
[[nodiscard]] constexpr std::uint32_t target(std::uint32_t word) {
  return field<op, 1>(word) << 2;
}

// One unsigned comparison covers both ends: an address below the base wraps to a huge value and
// fails like one past the end. Subtracting width from the size, not adding it to the address,
// keeps an address near 2^32 from wrapping back into range. The width must be nonzero and no
// larger than the memory.
[[nodiscard]] constexpr bool in_memory(std::uint32_t address, std::uint32_t width) {
  return address - tile_memory_base <= tile_memory_size - width && address % width == 0;
}

// Executes `word` fetched from `pc`. `r` is the register file the word sees
// (a local copy of the context's, or the debug file for injected words);
// `cycles` is the cycle count before this word. On Next, `next_pc` holds the
// following pc.
template <bool Injected>
[[nodiscard, gnu::always_inline]] inline Outcome execute(std::uint32_t word, std::uint32_t pc,
                                                         std::array<std::uint32_t, 16>& r,
                                                         TileContext& c, std::uint64_t cycles,
                                                         TileMemory& memory, std::uint32_t& next_pc,
                                                         TraceEvent& ev) {
  // The table is in opcode order, so an entry's index is its opcode.
  const std::uint8_t index = decode_index(word);
  if (index == table_detail::no_entry) return Outcome::InvalidInstruction;
  // The default for straight-line code, which a taken branch or a call overwrites. The loop uses
  // it only on Next, so a trap, halt or fault leaves the pc on its own word.
  next_pc = pc + 4;
  // Every write to r goes through here, which keeps the trace event in step with the register
  // file. The value is computed before the call, so a destination that is also a source still
  // supplies its old value.
  const auto set = [&](std::uint32_t reg, std::uint32_t value) {
    r[reg] = value;
    ev.effect = TraceEvent::Effect::Register;
    ev.target = reg;
    ev.value = value;
  };
  switch (static_cast<Opcode>(index)) {
    case Opcode::Setzi:
      set(field<Opcode::Setzi, 0>(word), field<Opcode::Setzi, 1>(word));
      return Outcome::Next;
    case Opcode::Add: {
      // The 16-bit immediate is sign-extended, then added modulo 2^32: 0xFFF0 becomes 0xFFFFFFF0,
      // so 0xFFFFF + imm gives 0xFFFEF.
      const auto imm = static_cast<std::uint32_t>(
          static_cast<std::int32_t>(static_cast<std::int16_t>(field<Opcode::Add, 2>(word))));
      set(field<Opcode::Add, 0>(word), r[field<Opcode::Add, 1>(word)] + imm);
      return Outcome::Next;
    }
    case Opcode::Shl: {
      // C++ leaves a 32-bit shift by 32 or more undefined, so those amounts are given the result 0
      // explicitly. The right shift below does the same.
      const std::uint32_t amount = field<Opcode::Shl, 2>(word);
      const std::uint32_t source = r[field<Opcode::Shl, 1>(word)];
      set(field<Opcode::Shl, 0>(word), amount >= 32 ? 0 : source << amount);
      return Outcome::Next;
    }
    case Opcode::Shr: {
      const std::uint32_t amount = field<Opcode::Shr, 2>(word);
      // The source is unsigned, so zeros come in from the top: 0xFFFFF000 >> 4 is 0x0FFFFF00.
      const std::uint32_t source = r[field<Opcode::Shr, 1>(word)];
      set(field<Opcode::Shr, 0>(word), amount >= 32 ? 0 : source >> amount);
      return Outcome::Next;
    }
    case Opcode::And:
      set(field<Opcode::And, 0>(word),
          r[field<Opcode::And, 1>(word)] & field<Opcode::And, 2>(word));
      return Outcome::Next;
    case Opcode::Mul:
      set(field<Opcode::Mul, 0>(word),
          r[field<Opcode::Mul, 1>(word)] * field<Opcode::Mul, 2>(word));
      return Outcome::Next;
    case Opcode::Sub:
      set(field<Opcode::Sub, 0>(word),
          r[field<Opcode::Sub, 1>(word)] - r[field<Opcode::Sub, 2>(word)]);
      return Outcome::Next;
    case Opcode::Br:
      // execute_debug drops next_pc, so an injected branch could not take effect and is refused
      // instead. In each such case the test comes before any write, so a refused call leaves no
      // return address behind.
      if constexpr (Injected) return Outcome::InvalidInstruction;
      // The target is not checked here. With 0x100 in the register this word still completes and
      // counts, and the next fetch faults with the pc on 0x100.
      next_pc = r[field<Opcode::Br, 0>(word)];
      return Outcome::Next;
    case Opcode::Brz:
      if constexpr (Injected) return Outcome::InvalidInstruction;
      if (r[field<Opcode::Brz, 0>(word)] == 0) next_pc = target<Opcode::Brz>(word);
      return Outcome::Next;
    case Opcode::Brnz:
      if constexpr (Injected) return Outcome::InvalidInstruction;
      if (r[field<Opcode::Brnz, 0>(word)] != 0) next_pc = target<Opcode::Brnz>(word);
      return Outcome::Next;
    case Opcode::Call:
      if constexpr (Injected) return Outcome::InvalidInstruction;
      set(field<Opcode::Call, 0>(word), pc + 4);
      next_pc = target<Opcode::Call>(word);
      return Outcome::Next;
    case Opcode::Put: {
      const std::uint32_t special = field<Opcode::Put, 0>(word);
      const std::uint32_t value = r[field<Opcode::Put, 1>(word)];
      // Control registers are written straight to the context, not to the loop's local copies, so
      // leave() has nothing to write back for them.
      c.control[special] = value;
      ev.effect = TraceEvent::Effect::Control;
      ev.target = special;
      ev.value = value;
      return Outcome::Next;
    }
    case Opcode::Get: {
      std::uint32_t value = 0;
      // The pc and cycle count come from the arguments because the context's own fields are stale
      // while the loop runs. The count excludes this word, so a get that is fourth in a fresh run
      // reads 3. An unknown number reads 0 and is no fault.
      switch (field<Opcode::Get, 1>(word)) {
        case csr_pc: value = pc; break;
        case csr_status: value = c.status; break;
        case csr_cycles: value = static_cast<std::uint32_t>(cycles); break;
        case csr_tile: value = c.tile; break;
        default: break;
      }
      set(field<Opcode::Get, 0>(word), value);
      return Outcome::Next;
    }
    case Opcode::Ld32: {
      // The sum wraps modulo 2^32 and only the final address is checked. The offset counts words:
      // base 0x60000, delta 0x10 and offset 3 give 0x6001C.
      const std::uint32_t address = r[field<Opcode::Ld32, 1>(word)] +
                                    r[field<Opcode::Ld32, 2>(word)] +
                                    4 * field<Opcode::Ld32, 3>(word);
      if (!in_memory(address, 4)) return Outcome::InvalidAddress;
      set(field<Opcode::Ld32, 0>(word), memory.load32_unchecked(address));
      return Outcome::Next;
    }
    case Opcode::Ldz16: {
      const std::uint32_t address = r[field<Opcode::Ldz16, 1>(word)] +
                                    r[field<Opcode::Ldz16, 2>(word)] +
                                    2 * field<Opcode::Ldz16, 3>(word);
      if (!in_memory(address, 2)) return Outcome::InvalidAddress;
      set(field<Opcode::Ldz16, 0>(word), memory.load16_unchecked(address));
      return Outcome::Next;
    }
    case Opcode::St32: {
      const std::uint32_t address = r[field<Opcode::St32, 1>(word)] +
                                    r[field<Opcode::St32, 2>(word)] +
                                    4 * field<Opcode::St32, 3>(word);
      // The check comes before the store, so a faulting store changes neither memory nor the
      // event.
      if (!in_memory(address, 4)) return Outcome::InvalidAddress;
      const std::uint32_t value = r[field<Opcode::St32, 0>(word)];
      memory.store32_unchecked(address, value);
      ev.effect = TraceEvent::Effect::Memory;
      ev.target = address;
      ev.value = value;
      ev.width = 4;
      return Outcome::Next;
    }
    case Opcode::St16: {
      const std::uint32_t address = r[field<Opcode::St16, 1>(word)] +
                                    r[field<Opcode::St16, 2>(word)] +
                                    2 * field<Opcode::St16, 3>(word);
      if (!in_memory(address, 2)) return Outcome::InvalidAddress;
      // Memory and trace both get only the low half of the register: 0xA1B2C000 is stored as
      // 0xC000.
      const auto value = static_cast<std::uint16_t>(r[field<Opcode::St16, 0>(word)]);
      memory.store16_unchecked(address, value);
      ev.effect = TraceEvent::Effect::Memory;
      ev.target = address;
      ev.value = value;
      ev.width = 2;
      return Outcome::Next;
    }
    // Changes no state, but as it returns Next it still counts as an executed word.
    case Opcode::Sync: return Outcome::Next;
    case Opcode::Trap:
      if constexpr (Injected) return Outcome::InvalidInstruction;
      ev.effect = TraceEvent::Effect::Stop;
      return field<Opcode::Trap, 0>(word) == 0 ? Outcome::Trap0 : Outcome::Trap1;
    case Opcode::Halt:
      if constexpr (Injected) return Outcome::InvalidInstruction;
      ev.effect = TraceEvent::Effect::Stop;
      return Outcome::Halt;
  }
  return Outcome::InvalidInstruction;
}

// Puts the context in the trapped state with the exception encoded in its status. run_loop calls
// it after leave(), so the registers and cycle count are already written back.
void raise(TileContext& c, std::uint32_t pc, TileException exception) {
  c.pc = pc;
  c.status = status_word(exception);
  c.state = ContextState::Trapped;
}

// The registers and counters live in locals while the loop runs: memory is
// written through byte pointers, which may alias anything, so state kept in
// the context would be reloaded after every store. Every exit writes them
// back.
template <bool Traced>
RunResult run_loop(TileContext& c, TileMemory& memory, std::uint64_t budget,
                   const TraceHook* hook) {
  // A trapped or stopped context is returned untouched; it has to be started again before it can
  // run.
  if (c.state != ContextState::Running) return {StopReason::NotRunning, 0};
  std::array<std::uint32_t, 16> r = c.m;
  const std::uint64_t start_cycles = c.cycles;
  std::uint64_t executed = 0;
  std::uint32_t pc = c.pc;
  const auto leave = [&](StopReason reason) {
    c.m = r;
    c.cycles = start_cycles + executed;
    c.pc = pc;
    return RunResult{reason, executed};
  };
  // The faulting word is not counted as executed, unlike a trap or halt. The hook gets a fresh
  // event that carries the exception number as its target, and it is called once the context holds
  // its final state. A failed fetch has no word to report and passes 0.
  const auto fault = [&](TileException exception, std::uint32_t word) {
    const RunResult result = leave(StopReason::Exception);
    raise(c, pc, exception);
    if constexpr (Traced) {
      TraceEvent ev{pc, word, TraceEvent::Effect::Exception, static_cast<std::uint32_t>(exception),
                    0,  0};
      (*hook)(ev);
    }
    return result;
  };
  // The page the last word came from: code runs through a page before it
  // leaves it, so most fetches skip the page tables.
  const std::uint8_t* code = nullptr;
  std::uint32_t code_start = 0;
  // The budget is tested before the fetch, so if the last allowed word branches out of memory, the
  // fault is reported by the next run. A budget of 0 executes nothing and leaves the context
  // running.
  while (executed < budget) {
    if (!in_memory(pc, 4)) return fault(TileException::InvalidProgramCounter, 0);
    // The unsigned difference also catches a jump to before code_start, which wraps to a large
    // value. A null page is looked up again for each word, so a page allocated by a store in the
    // meantime is found.
    if (code == nullptr || pc - code_start >= TileMemory::page_size) {
      code = memory.page_unchecked(pc);
      code_start = pc - (pc - tile_memory_base) % TileMemory::page_size;
    }
    // An unallocated page reads as zeros here, just as it does for loads.
    const std::uint32_t word = code == nullptr ? 0 : support::load_le32(code + (pc - code_start));
    std::uint32_t next_pc = pc;
    TraceEvent ev{pc, word, TraceEvent::Effect::None, 0, 0, 0};
    const Outcome outcome =
        execute<false>(word, pc, r, c, start_cycles + executed, memory, next_pc, ev);
    switch (outcome) {
      case Outcome::Next:
        ++executed;
        // During the run the registers, pc and cycles in the context are still those from before
        // it, so a hook must rely on the event for them. Only the events of the stopping words
        // arrive after the write-back.
        if constexpr (Traced) (*hook)(ev);
        pc = next_pc;
        continue;
      case Outcome::InvalidInstruction: return fault(TileException::InvalidInstruction, word);
      case Outcome::InvalidAddress: return fault(TileException::InvalidMemoryAddress, word);
      case Outcome::Trap0:
      case Outcome::Trap1: {
        // The trap itself counts as executed, yet the pc stays on it because next_pc is not taken
        // over.
        ++executed;
        const RunResult result = leave(StopReason::Trapped);
        raise(c, pc,
              outcome == Outcome::Trap0 ? TileException::PatchedBreak0
                                        : TileException::PatchedBreak1);
        if constexpr (Traced) (*hook)(ev);
        return result;
      }
      case Outcome::Halt: {
        ++executed;
        const RunResult result = leave(StopReason::Halted);
        // Halting sets only the state; the status keeps its earlier value.
        c.state = ContextState::Stopped;
        if constexpr (Traced) (*hook)(ev);
        return result;
      }
    }
  }
  return leave(StopReason::BudgetExhausted);
}

}  // namespace

std::string_view stop_reason_name(StopReason reason) {
  switch (reason) {
    case StopReason::Trapped: return "trapped";
    case StopReason::Halted: return "halted";
    case StopReason::Exception: return "exception";
    case StopReason::BudgetExhausted: return "budget exhausted";
    case StopReason::NotRunning: return "not running";
  }
  return "?";
}

RunResult run(TileContext& context, TileMemory& memory, std::uint64_t budget) {
  return run_loop<false>(context, memory, budget, nullptr);
}

RunResult run(TileContext& context, TileMemory& memory, std::uint64_t budget,
              const TraceHook& hook) {
  // An empty hook takes the untraced loop, so the traced one can call its hook without testing it.
  if (!hook) return run_loop<false>(context, memory, budget, nullptr);
  return run_loop<true>(context, memory, budget, &hook);
}

// Runs one injected word against debug_m, so the registers in context.m keep their values. The
// context's state is not consulted, and its pc, state, status and cycle count do not change.
// Writes to memory and control registers do take effect, which is how a result gets out: get into
// a debug register, then put.
DebugResult execute_debug(TileContext& context, TileMemory& memory, std::uint32_t word) {
  std::uint32_t next_pc = context.pc;
  TraceEvent ev{};
  switch (execute<true>(word, context.pc, context.debug_m, context, context.cycles, memory, next_pc,
                        ev)) {
    case Outcome::Next: return {};
    case Outcome::InvalidAddress: return {false, TileException::InvalidMemoryAddress};
    // Injected traps and halts are refused inside execute, so only InvalidInstruction arrives
    // here.
    default: return {false, TileException::InvalidInstruction};
  }
}

}  // namespace ipu_isa
