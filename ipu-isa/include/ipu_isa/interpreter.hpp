#pragma once
// The tile interpreter: context 0 of one tile, run over its TileMemory.
//
// A context has sixteen $m registers, a pc, a status word (exception code in
// bits 7..4), a state (0 idle, 1 running, 2 halted or stopped, 3 trapped), a
// cycle counter that counts retired instructions, and the control registers
// that `put` writes. `run` executes while the context is running, up to an
// instruction budget, and says why it stopped. Every exception stops the
// context in state 3 with the pc left on the faulting instruction (for an
// invalid pc: the pc that could not be fetched).
//
// The tile debug interface injects single words with `execute_debug`. Those
// run against the context's pc, status, cycle count, control registers and
// memory, but on a register file of their own, so that reading a running
// context's pc through the debug interface (get $m0, 0; put 0x70, $m0) cannot
// change the program's $m0.

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "ipu_isa/exception.hpp"
#include "ipu_isa/instruction.hpp"
#include "ipu_isa/memory.hpp"

namespace ipu_isa {

enum class ContextState : std::uint8_t { Idle = 0, Running = 1, Stopped = 2, Trapped = 3 };

// Control-register numbers with a meaning outside the program.
inline constexpr std::uint8_t debug_data_register = 0x70;

// Control/status registers that `get` reads.
inline constexpr std::uint8_t csr_pc = 0;
inline constexpr std::uint8_t csr_status = 1;
inline constexpr std::uint8_t csr_cycles = 2;
// The tile's physical number, as the card numbers its tiles: the one thing
// a tile knows about itself, from which its runtime derives everything the
// package builder gave it.
inline constexpr std::uint8_t csr_tile = 4;

struct TileContext {
  std::array<std::uint32_t, 16> m{};
  std::uint32_t pc = 0;
  std::uint32_t status = 0;
  ContextState state = ContextState::Idle;
  std::uint64_t cycles = 0;
  std::uint32_t tile = 0;  // the physical tile number csr 4 reads
  std::array<std::uint32_t, 256> control{};
  // Registers of instructions injected through the debug interface.
  std::array<std::uint32_t, 16> debug_m{};

  // Sets pc, clears the status and makes the context runnable.
  void start(std::uint32_t entry) {
    pc = entry;
    status = 0;
    state = ContextState::Running;
  }
  [[nodiscard]] TileException exception() const { return exception_from_status(status); }
};

enum class StopReason : std::uint8_t {
  Trapped,          // a trap instruction: state 3, TEXCPT_PBRK0 or TEXCPT_PBRK1
  Halted,           // a halt instruction: state 2
  Exception,        // an invalid instruction, address or pc: state 3
  BudgetExhausted,  // still running
  NotRunning,       // the context was not in state 1 when run was called
};

[[nodiscard]] std::string_view stop_reason_name(StopReason reason);

struct RunResult {
  StopReason reason = StopReason::NotRunning;
  std::uint64_t executed = 0;  // instructions retired by this call
};

// What one instruction did, for traces.
struct TraceEvent {
  enum class Effect : std::uint8_t {
    None,       // no architectural write besides the pc (branches, sync)
    Register,   // target = register number
    Memory,     // target = byte address, width = 2 or 4
    Control,    // target = control register number
    Exception,  // target = exception code; the instruction did not retire
    Stop,       // trap or halt
  };
  std::uint32_t pc = 0;
  std::uint32_t word = 0;
  Effect effect = Effect::None;
  std::uint32_t target = 0;
  std::uint32_t value = 0;
  std::uint8_t width = 0;
};

using TraceHook = std::function<void(const TraceEvent&)>;

// Runs until the context leaves state 1 or `budget` instructions have retired.
[[nodiscard]] RunResult run(TileContext& context, TileMemory& memory, std::uint64_t budget);
// The same, calling `hook` after every instruction (and for an exception).
[[nodiscard]] RunResult run(TileContext& context, TileMemory& memory, std::uint64_t budget,
                            const TraceHook& hook);

// The result of an instruction injected through the debug interface.
struct DebugResult {
  bool ok = true;
  TileException exception = TileException::None;  // why it failed
};

// Executes one injected word in the context without advancing its pc. Words
// that change control flow (branches, calls, trap, halt) and words no entry
// accepts fail with TEXCPT_INVALID_INSTR; a bad address fails with
// TEXCPT_INVALID_ADDR. A failure changes nothing in the context.
[[nodiscard]] DebugResult execute_debug(TileContext& context, TileMemory& memory,
                                        std::uint32_t word);

}  // namespace ipu_isa
