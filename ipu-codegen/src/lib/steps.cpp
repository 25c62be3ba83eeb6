// The step walk: compute calls, halfword-copy tables, exchange sequences and
// cycle samples. Repeat loops are in repeat.cpp.
//
// Consecutive halfword copies between fixed addresses are coalesced into one
// call of the runtime's copy routine with the (source, destination) pairs
// following the call inline; the routine resumes after the table. A profile
// sample between two copies splits the table there, so the sample still lands
// between them.

#include <algorithm>

#include <fmt/format.h>

#include "emitter.hpp"
#include "ipu_codegen/host_phases.hpp"
#include "ipu_exchange/encode.hpp"
#include "ipu_exchange/instructions.hpp"
#include "support/checked.hpp"

namespace ipu_codegen::detail {

namespace {

// The word of the repeat frame that holds the pointer `pointer` names.
std::expected<std::uint16_t, CodegenError> pointer_slot(const TileAddress::RepeatPointer& pointer,
                                                        std::optional<RepeatScope> scope) {
  if (!scope) return invalid("repeat pointer used outside repeat body");
  if (pointer.index >= scope->pointer_count) return invalid("repeat pointer index is out of range");
  // Word 1 + k of the repeat frame holds pointer k's current value.
  const auto slot = support::narrow<std::uint16_t>(std::uint32_t{pointer.index} + 1);
  if (!slot) return invalid("too many repeat pointers");
  return *slot;
}

// A kernel input whose register, `number`, lies beyond $m15, which no
// MRegister names. Validation keeps every program within seven operand
// registers; a caller that skipped it meets the refusal of the encoder of the
// instruction that would have loaded `address` into the register, after the
// address's own checks, as when registers were plain numbers. Both encoders
// refuse every register beyond $m15, so each call below is a refusal.
Status refuse_register(std::uint8_t number, const TileAddress& address,
                       std::optional<RepeatScope> scope) {
  if (const auto* absolute = std::get_if<TileAddress::Absolute>(&address)) {
    return std::unexpected(ipu_exchange::encode_setzi_m(number, absolute->address).error());
  }
  auto slot = pointer_slot(std::get<TileAddress::RepeatPointer>(address), scope);
  if (!slot) return std::unexpected(std::move(slot.error()));
  return std::unexpected(
      ipu_exchange::encode_ld32_m_immediate(number, reg::stack.number(), reg::zero.number(), *slot)
          .error());
}

// One entry of the inline table, emitted as two words with the source first.
struct CopyPair {
  std::uint32_t source;
  std::uint32_t destination;
};

// The pair of a compute step that can join a halfword copy table.
std::optional<CopyPair> absolute_u16_copy(const ComputeStep& step) {
  // Only a copy with one input and the single argument 1 qualifies. Any other step that names this
  // routine is emitted by emit_compute as an ordinary call.
  if (step.symbol != runtime::copy_u16 || step.input_addresses.size() != 1 ||
      step.arguments.size() != 1 || step.arguments[0] != 1) {
    return std::nullopt;
  }
  // Table entries are constants in the code stream, so both addresses must be known now. A repeat
  // pointer changes with each iteration and lives in the frame, so it cannot be an entry.
  const auto* input = std::get_if<TileAddress::Absolute>(&step.input_addresses[0]);
  const auto* output = std::get_if<TileAddress::Absolute>(&step.output_address);
  if (input == nullptr || output == nullptr) return std::nullopt;
  return CopyPair{input->address, output->address};
}

// Used both to start a run and to extend it, so the two decisions cannot disagree.
std::optional<CopyPair> copy_pair(const TileStep& step) {
  const auto* compute = std::get_if<ComputeStep>(&step);
  if (compute == nullptr) return std::nullopt;
  return absolute_u16_copy(*compute);
}

// The profile of a compute step; absent for other steps.
const StepProfile* step_compute_profile(const TileStep& step) {
  // The pointer refers into the step itself. emit_copy_run dereferences it without a null check
  // because copy_pair has already shown those steps to be compute steps.
  const auto* compute = std::get_if<ComputeStep>(&step);
  return compute == nullptr ? nullptr : &compute->profile;
}

bool has_after(const TileStep& step) {
  const StepProfile* profile = step_compute_profile(step);
  return profile != nullptr && profile->after.has_value();
}

Status sample_if(Emitter& e, const std::optional<std::uint32_t>& address) {
  if (!address) return {};
  return emit_cycle_sample(e, *address);
}

// Emits the copy run starting at `first`; returns the index after it.
std::expected<std::size_t, CodegenError> emit_copy_run(Emitter& e, std::span<const TileStep> steps,
                                                       std::size_t first, CopyPair pair) {
  // Only the first copy's `before` sample can be emitted ahead of the call; a later copy that has
  // one must start a run of its own.
  if (auto status = sample_if(e, step_compute_profile(steps[first])->before); !status) {
    return std::unexpected(std::move(status.error()));
  }
  std::vector<CopyPair> table{pair};
  std::size_t next = first + 1;
  while (next < steps.size()) {
    // steps[next - 1] is the last copy taken, on the first pass the one at `first`. If it wants a
    // sample afterwards, the table has to end with it. For copies A, B, C with an `after` on B,
    // the table is A and B, then comes the sample, and C starts a new run.
    if (has_after(steps[next - 1])) break;
    const auto joined = copy_pair(steps[next]);
    if (!joined || step_compute_profile(steps[next])->before) break;
    table.push_back(*joined);
    ++next;
    if (has_after(steps[next - 1])) break;
  }
  const auto count = support::narrow<std::uint32_t>(table.size());
  if (!count) return invalid("halfword copy table is too large");
  if (auto status = e.code.setzi(reg::copy_count, *count); !status) {
    return std::unexpected(std::move(status.error()));
  }
  auto routine = symbol(e.symbols, runtime::copy_u16);
  if (!routine) return std::unexpected(std::move(routine.error()));
  if (auto status = e.code.call(*routine, reg::call_link); !status) {
    return std::unexpected(std::move(status.error()));
  }
  // The pairs must directly follow the call, since that is where the routine finds them; nothing
  // may be emitted in between. Three copies give a count of 3 and six words.
  for (const CopyPair& entry : table) {
    e.code.instruction(entry.source);
    e.code.instruction(entry.destination);
  }
  // The loop stops at the first copy with an `after` sample, so only the last copy of the table
  // can have one.
  if (auto status = sample_if(e, step_compute_profile(steps[next - 1])->after); !status) {
    return std::unexpected(std::move(status.error()));
  }
  return next;
}

// Emits patches first, then the control registers, then synchronisation and the call into the
// program row. Patches have to precede the call that runs the row they alter. The two samples
// enclose the whole sequence, patching included.
Status emit_exchange(Emitter& e, const ExchangeStep& step, std::optional<RepeatScope> scope) {
  namespace words = ipu_exchange::words;
  TileCode& code = e.code;
  if (auto status = sample_if(e, step.profile.before); !status) return status;
  if (step.setup_patch) {
    if (auto status = emit_exchange_setup_patch(code, step, *step.setup_patch, e.symbols);
        !status) {
      return status;
    }
  }
  if (!step.repeat_patches.empty()) {
    // The patch code reads the remaining count from the repeat frame at $m11, and at top level
    // there is no such frame.
    if (!scope) return invalid("exchange patches outside repeat");
    if (auto status = emit_exchange_patches(code, step, scope->count, e.symbols); !status) {
      return status;
    }
  }
  // Special registers are written from an $m register, so constants pass through $m8, which is
  // reused further down.
  if (auto status = code.setzi(reg::control, step.incoming_base); !status) return status;
  if (auto status = code.put_special(special::incoming_base, reg::control); !status) return status;
  if (auto status = code.put_special(special::exchange_clear, reg::zero); !status) return status;
  if (step.active) {
    if (!e.worker_barrier) {
      // emit() resolves the barrier whenever an active exchange exists; this
      // only guards a caller that walks steps on its own.
      auto barrier = symbol(e.symbols, runtime::worker_barrier);
      if (!barrier) return std::unexpected(std::move(barrier.error()));
      // Kept in the emitter, so later exchanges skip the lookup.
      e.worker_barrier = *barrier;
    }
    if (auto status = code.call(*e.worker_barrier, reg::barrier_link); !status) return status;
    // Loaded after the barrier call, so the value does not depend on the routine preserving $m8.
    if (auto status = code.setzi(reg::control, 1); !status) return status;
    if (auto status = code.put_special(special::exchange_start, reg::control); !status) {
      return status;
    }
    code.instruction(words::exchange_active_marker);
  } else {
    // An inactive tile skips the barrier and the start register, but it still calls its program
    // row below.
    code.instruction(words::exchange_idle_sync);
    code.instruction(words::exchange_idle_marker);
  }
  if (auto status = code.call(step.program.address, reg::call_link); !status) return status;
  if (auto status = sample_if(e, step.profile.after); !status) return status;

  // Recorded for inactive exchanges too, since their program row is called as well. Rows used by
  // several steps are entered repeatedly here and merged by collect_rows.
  e.rows.push_back(&step.program);
  if (step.setup_patch) {
    e.rows.push_back(&step.setup_patch->offsets);
    e.rows.push_back(&step.setup_patch->values);
  }
  for (const ExchangePatch& patch : step.repeat_patches) e.rows.push_back(&patch.values);
  return {};
}

}  // namespace

// Descends through nested repeats, so one active exchange at any depth is enough for emit to
// resolve the barrier.
bool active_exchange(const TileStep& step) {
  if (const auto* exchange = std::get_if<ExchangeStep>(&step)) return exchange->active;
  if (const auto* repeat = std::get_if<RepeatStep>(&step)) {
    return std::any_of(repeat->body.begin(), repeat->body.end(), active_exchange);
  }
  return false;
}

Status emit_steps(Emitter& e, std::span<const TileStep> steps, std::optional<RepeatScope> scope) {
  std::size_t i = 0;
  while (i < steps.size()) {
    const TileStep& step = steps[i];
    // Must come before the compute branch: a copy is also a ComputeStep and would otherwise be
    // emitted as a single call.
    if (const auto pair = copy_pair(step)) {
      auto next = emit_copy_run(e, steps, i, *pair);
      if (!next) return std::unexpected(std::move(next.error()));
      // A run can consume several steps, so the index moves to the first step after it instead of
      // by one.
      i = *next;
      continue;
    }
    if (const auto* exchange = std::get_if<ExchangeStep>(&step)) {
      if (auto status = emit_exchange(e, *exchange, scope); !status) return status;
    } else if (const auto* compute = std::get_if<ComputeStep>(&step)) {
      if (auto status = sample_if(e, compute->profile.before); !status) return status;
      if (auto status = emit_compute(e, *compute, scope); !status) return status;
      if (auto status = sample_if(e, compute->profile.after); !status) return status;
    } else {
      const auto& repeat = std::get<RepeatStep>(step);
      // Both samples lie outside the loop code, so they are taken once around all iterations
      // rather than once per iteration.
      if (auto status = sample_if(e, repeat.profile.before); !status) return status;
      // The outer scope is not passed on: emit_repeat opens its own, because inside the inner body
      // $m11 points at the inner frame and outer pointers cannot be reached by index.
      if (auto status = emit_repeat(e, repeat); !status) return status;
      if (auto status = sample_if(e, repeat.profile.after); !status) return status;
    }
    ++i;
  }
  return {};
}

Status emit_compute(Emitter& e, const ComputeStep& step, std::optional<RepeatScope> scope) {
  const auto input_count = support::narrow<std::uint8_t>(step.input_addresses.size());
  if (!input_count) return invalid("kernel input count exceeds u8");
  const auto first_argument =
      support::checked_add<unsigned>(reg::first_input.number(), *input_count);
  if (!first_argument || *first_argument > 0xFF) return invalid("kernel input register overflow");

  if (auto status = emit_address(e, reg::output, step.output_address, scope); !status) {
    return status;
  }
  for (std::size_t k = 0; k < step.input_addresses.size(); ++k) {
    const auto number = support::narrow<std::uint8_t>(reg::first_input.number() + k);
    if (!number) return invalid("kernel input count exceeds u8");
    const auto target = MRegister::from(*number);
    if (!target) return refuse_register(*number, step.input_addresses[k], scope);
    if (auto status = emit_address(e, *target, step.input_addresses[k], scope); !status) {
      return status;
    }
  }
  for (std::size_t k = 0; k < step.arguments.size(); ++k) {
    const auto number = support::narrow<std::uint8_t>(*first_argument + k);
    if (!number) return invalid("kernel argument count exceeds u8");
    const auto target = MRegister::from(*number);
    // Beyond $m15, as for the inputs: the setzi encoder's refusal.
    if (!target) {
      return std::unexpected(ipu_exchange::encode_setzi_m(*number, step.arguments[k]).error());
    }
    if (auto status = e.code.setzi(*target, step.arguments[k]); !status) return status;
  }
  const auto kernel = e.symbols.find(step.symbol);
  if (kernel == e.symbols.end()) {
    return invalid(fmt::format("tile {} references missing kernel symbol {}", e.tile, step.symbol));
  }
  return e.code.call(kernel->second, reg::call_link);
}

Status emit_address(Emitter& e, MRegister target, const TileAddress& address,
                    std::optional<RepeatScope> scope) {
  if (const auto* absolute = std::get_if<TileAddress::Absolute>(&address)) {
    return e.code.setzi(target, absolute->address);
  }
  const auto& pointer = std::get<TileAddress::RepeatPointer>(address);
  auto slot = pointer_slot(pointer, scope);
  if (!slot) return std::unexpected(std::move(slot.error()));
  if (auto status = e.code.ld32(target, reg::stack, reg::zero, *slot); !status) return status;
  return e.code.add_unsigned(target, pointer.offset);
}

// Overwrites $m2 and the link register $m10, so samples are emitted before a step's operands are
// loaded or after its call, not in between.
Status emit_cycle_sample(Emitter& e, std::uint32_t address) {
  if (auto status = e.code.setzi(reg::output, address); !status) return status;
  auto routine = symbol(e.symbols, runtime::sample_cycle);
  if (!routine) return std::unexpected(std::move(routine.error()));
  return e.code.call(*routine, reg::call_link);
}

}  // namespace ipu_codegen::detail
