// Host phases and exchange patches: calls into static-runtime routines with
// their operands in $m2..$m5 and link register $m9.

#include "ipu_codegen/host_phases.hpp"

#include <algorithm>

#include "emitter.hpp"
#include "support/checked.hpp"

namespace ipu_codegen {

using detail::invalid;
using detail::Status;
namespace reg = detail::reg;

namespace {

// Routine operands count from $m2, so the first shares its register with a compute step's output
// address; values left there by earlier code do not survive these calls.
constexpr MRegister operand2{2};
constexpr MRegister operand3{3};
constexpr MRegister operand4{4};
constexpr MRegister operand5{5};

}  // namespace

// Splits the phases into runs of neighbours and emits one call per run, which keeps order and
// saves code. Active phases at addresses A, A, B give two calls, with counts 2 and 1. An empty
// list emits nothing and needs no symbols.
Status emit_host_phases(TileCode& code, const SymbolTable& symbols,
                        std::span<const HostPhase> phases) {
  if (phases.empty()) return {};
  const auto is_active = [](const HostPhase& p) { return p.active; };
  // Each routine is looked up only when a phase of its kind exists, so a
  // runtime without host-run support still serves all-inactive tiles.
  std::uint32_t repeat_call = 0;
  // The zeros are never called: each branch of the loop below uses a routine only for a phase kind
  // whose presence forced its lookup.
  std::uint32_t host_run = 0;
  if (!std::all_of(phases.begin(), phases.end(), is_active)) {
    auto found = symbol(symbols, runtime::repeat_call);
    if (!found) return std::unexpected(std::move(found.error()));
    repeat_call = *found;
  }
  if (std::any_of(phases.begin(), phases.end(), is_active)) {
    auto found = symbol(symbols, runtime::host_run);
    if (!found) return std::unexpected(std::move(found.error()));
    host_run = *found;
  }

  std::size_t i = 0;
  while (i < phases.size()) {
    const HostPhase& first = phases[i];
    // A run holds at least its first phase, so `i` advances on each pass and the loop ends.
    std::size_t end = i + 1;
    if (first.active) {
      while (end < phases.size() && phases[end].active && phases[end].address == first.address) {
        ++end;
      }
    } else {
      while (end < phases.size() && !phases[end].active) ++end;
    }
    const auto length = support::narrow<std::uint32_t>(end - i);
    if (!length) return invalid("host run overflow");
    if (first.active) {
      // Only the run's first phase hands over its table; the others of the run
      // are represented by the count.
      if (!first.run_table) return invalid("active host phase has no run table");
      // Operands for an active run: the count in $m2, the run table in $m3 and the phase address
      // in $m4.
      if (auto status = code.setzi(operand2, *length); !status) return status;
      if (auto status = code.setzi(operand3, *first.run_table); !status) return status;
      if (auto status = code.setzi(operand4, first.address); !status) return status;
      if (auto status = code.call(host_run, reg::routine_link); !status) return status;
    } else {
      // An inactive run has no table, so the address moves up to $m3.
      if (auto status = code.setzi(operand2, *length); !status) return status;
      if (auto status = code.setzi(operand3, first.address); !status) return status;
      if (auto status = code.call(repeat_call, reg::routine_link); !status) return status;
    }
    i = end;
  }
  return {};
}

// Passes the addresses of the program row, the offsets row and the values row, then the number of
// value words. emit_exchange places this call ahead of the call into the program row.
Status emit_exchange_setup_patch(TileCode& code, const ExchangeStep& step,
                                 const ExchangeSetupPatch& patch, const SymbolTable& symbols) {
  if (auto status = code.setzi(operand2, step.program.address); !status) return status;
  if (auto status = code.setzi(operand3, patch.offsets.address); !status) return status;
  if (auto status = code.setzi(operand4, patch.values.address); !status) return status;
  const auto count = support::narrow<std::uint32_t>(patch.values.words.size());
  if (!count) return invalid("exchange setup patch is too large");
  if (auto status = code.setzi(operand5, *count); !status) return status;
  auto routine = symbol(symbols, runtime::patch_row);
  if (!routine) return std::unexpected(std::move(routine.error()));
  return code.call(*routine, reg::routine_link);
}

// Emits one routine call per patch. It must be emitted inside a repeat body, with $m11 on that
// repeat's frame, because the remaining count is read from there at run time.
Status emit_exchange_patches(TileCode& code, const ExchangeStep& step, std::uint32_t repeat_count,
                             const SymbolTable& symbols) {
  auto routine = symbol(symbols, runtime::patch_word);
  if (!routine) return std::unexpected(std::move(routine.error()));
  for (const ExchangePatch& patch : step.repeat_patches) {
    // Word offsets become byte addresses: offset 3 in a row at 0x8000 targets 0x800C. Both steps
    // are checked, so an overflow is refused instead of wrapping to an unrelated address.
    const auto offset = support::checked_mul(patch.word_offset, std::uint32_t{4});
    if (!offset) return invalid("exchange patch offset overflow");
    const auto target = support::checked_add(step.program.address, *offset);
    if (!target) return invalid("exchange patch address overflow");
    if (auto status = code.setzi(operand2, *target); !status) return status;
    if (auto status = code.setzi(operand3, patch.values.address); !status) return status;
    // Word 0 of the enclosing repeat's frame: the iterations still to run.
    if (auto status = code.ld32(operand4, reg::stack, reg::zero, 0); !status) return status;
    // The total and the remaining count together identify the iteration: of 5, 5 left means index
    // 0 and 2 left means index 3.
    if (auto status = code.setzi(operand5, repeat_count); !status) return status;
    if (auto status = code.call(*routine, reg::routine_link); !status) return status;
  }
  return {};
}

}  // namespace ipu_codegen
