// emit(): the overall layout of one tile's code.
//
//   [host.initialize phases]
//   [invocation counter pushed at $m11]          when invocations > 1
//   loop: [host.inputs] [initial sample] steps [final sample] [host.outputs]
//   [counter decrement, exit branch, jump loop]  when invocations > 1
//   jump korvane_static_complete
//
// Branch targets are absolute, computed from options.code_address.

#include "ipu_codegen/emit.hpp"

#include <algorithm>
#include <map>

#include "emitter.hpp"
#include "ipu_codegen/host_phases.hpp"
#include "ipu_codegen/validate.hpp"
#include "ipu_exchange/encode.hpp"
#include "support/bytes.hpp"

namespace ipu_codegen {

namespace {

using detail::Emitter;
using detail::invalid;
namespace reg = detail::reg;

// One entry per address, ascending; the same address with other words is a
// conflict the placement could not honour.
std::expected<std::vector<PlacedExchangeRow>, CodegenError> collect_rows(
    const std::vector<const PlacedExchangeRow*>& rows) {
  if (rows.empty()) return std::vector<PlacedExchangeRow>{};
  std::map<std::uint32_t, const PlacedExchangeRow*> by_address;
  for (const PlacedExchangeRow* row : rows) {
    // emplace leaves an existing entry alone, so on a duplicate address `at` is the earlier row.
    // Equal words mean the same row was used again and it is kept once; different words are
    // refused.
    const auto [at, inserted] = by_address.emplace(row->address, row);
    if (!inserted && at->second->words != row->words) {
      return invalid("different exchange rows share an address");
    }
  }
  std::vector<PlacedExchangeRow> out;
  out.reserve(by_address.size());
  for (const auto& [address, row] : by_address) out.push_back(*row);
  return out;
}

}  // namespace

// Validates, then appends the code front to back into a single buffer, because every branch target
// depends on how many words precede it. Any failure returns at once and the partly filled buffer
// is dropped.
std::expected<GeneratedProgram, CodegenError> emit(const TileProgram& program,
                                                   const SymbolTable& symbols,
                                                   const HostProgram& host,
                                                   const CodegenOptions& options) {
  if (options.invocations == 0) return invalid("invocation count must be nonzero");
  if (auto status = validate(program); !status) return std::unexpected(std::move(status.error()));
  // Needed only by the final jump, but looked up first so that a table without it fails before any
  // code is generated.
  auto complete = symbol(symbols, runtime::complete);
  if (!complete) return std::unexpected(std::move(complete.error()));

  TileCode code;
  // Enough for a typical program, so the buffer grows once at most.
  code.words.reserve(32);
  // The emitter refers to `code` rather than copying it, so direct calls on `code` and the helpers
  // taking `e` append to the same buffer in program order.
  Emitter e{code, program.tile, symbols, options.code_address, std::nullopt, {}};
  if (auto status = emit_host_phases(code, symbols, host.initialize); !status) {
    return std::unexpected(std::move(status.error()));
  }

  const bool looped = options.invocations > 1;
  if (looped) {
    // The counter takes 4 bytes, but 8 are reserved to keep $m11 8-aligned. It sits in word 0,
    // where emit_loop_tail looks for it. Repeats inside the steps push their own frames below and
    // pop them, so $m11 is back on this frame at the tail.
    if (auto status = code.add_immediate(reg::stack, reg::stack, -8); !status) {
      return std::unexpected(std::move(status.error()));
    }
    if (auto status = code.setzi(reg::scratch, options.invocations); !status) {
      return std::unexpected(std::move(status.error()));
    }
    if (auto status = code.st32(reg::scratch, reg::stack, reg::zero, 0); !status) {
      return std::unexpected(std::move(status.error()));
    }
  }
  // Taken after the counter is stored, so a jump back neither pushes a second frame nor resets the
  // count. With code_address 0x1000 and three words emitted so far, the loop top is 0x100C.
  auto loop_start = code.address(options.code_address);
  if (!loop_start) return std::unexpected(std::move(loop_start.error()));

  if (auto status = emit_host_phases(code, symbols, host.inputs); !status) {
    return std::unexpected(std::move(status.error()));
  }
  if (options.initial_profile_address) {
    if (auto status = detail::emit_cycle_sample(e, *options.initial_profile_address); !status) {
      return std::unexpected(std::move(status.error()));
    }
  }
  // Looked up only if some step, even one nested in repeats, is an active exchange; other tiles
  // can do without the symbol.
  if (std::any_of(program.steps.begin(), program.steps.end(), detail::active_exchange)) {
    auto barrier = symbol(symbols, runtime::worker_barrier);
    if (!barrier) return std::unexpected(std::move(barrier.error()));
    e.worker_barrier = *barrier;
  }
  if (auto status = detail::emit_steps(e, program.steps, std::nullopt); !status) {
    return std::unexpected(std::move(status.error()));
  }
  if (options.final_profile_address) {
    if (auto status = detail::emit_cycle_sample(e, *options.final_profile_address); !status) {
      return std::unexpected(std::move(status.error()));
    }
  }
  if (auto status = emit_host_phases(code, symbols, host.outputs); !status) {
    return std::unexpected(std::move(status.error()));
  }

  if (looped) {
    if (auto status = detail::emit_loop_tail(e, *loop_start); !status) {
      return std::unexpected(std::move(status.error()));
    }
    // The tail's exit branch lands exactly here, so the frame is popped once, after the last
    // invocation.
    if (auto status = code.add_immediate(reg::stack, reg::stack, 8); !status) {
      return std::unexpected(std::move(status.error()));
    }
  }
  if (auto status = code.jump(*complete); !status) {
    return std::unexpected(std::move(status.error()));
  }

  // Complete only now, since each emitted exchange adds its rows to `e.rows` during the walk.
  auto rows = collect_rows(e.rows);
  if (!rows) return std::unexpected(std::move(rows.error()));

  GeneratedProgram generated;
  generated.bytes.resize(code.words.size() * 4);
  for (std::size_t i = 0; i < code.words.size(); ++i) {
    // Word i goes to byte 4 * i, the same spacing that TileCode::address assumes for branch
    // targets.
    support::store_le32(generated.bytes.data() + 4 * i, code.words[i]);
  }
  generated.exchange_rows = std::move(*rows);
  return generated;
}

namespace detail {

// The count is tested after the body, so a start value of 3 gives three passes (2, 1, 0 after
// each). A start value of 0 would wrap instead of leaving, which is why emit refuses zero
// invocations.
Status emit_loop_tail(Emitter& e, std::uint32_t loop_top) {
  TileCode& code = e.code;
  if (auto status = code.ld32(reg::scratch, reg::stack, reg::zero, 0); !status) return status;
  if (auto status = code.add_immediate(reg::scratch, reg::scratch, -1); !status) return status;
  if (auto status = code.st32(reg::scratch, reg::stack, reg::zero, 0); !status) return status;
  // The exit lies after the jump back, whose length depends on the loop top;
  // branch to 0 first and fill the target in once the exit is known.
  const std::size_t placeholder = code.words.size();
  if (auto status = code.brz(reg::scratch, 0); !status) return status;
  // The jump overwrites $m0, which is harmless because the counter is already stored and tested.
  // It takes two words for a loop top below 0x100000 and four from there on, so the exit lies 12
  // or 20 bytes past the branch.
  if (auto status = code.jump(loop_top); !status) return status;
  auto exit = code.address(e.code_address);
  if (!exit) return std::unexpected(std::move(exit.error()));
  auto branch = ipu_exchange::encode_brz_m_immediate(reg::scratch.number(), *exit);
  if (!branch) return std::unexpected(std::move(branch.error()));
  // One word replaces one word, so no address computed earlier shifts.
  code.words[placeholder] = *branch;
  return {};
}

}  // namespace detail

}  // namespace ipu_codegen
