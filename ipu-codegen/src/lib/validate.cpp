// Program validation: the structural rules emission relies on, checked in a
// fixed order per step so that the first broken rule is the one reported.

#include "ipu_codegen/validate.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ipu_exchange/instructions.hpp"

namespace ipu_codegen {

namespace {

using Status = std::expected<void, CodegenError>;

std::unexpected<CodegenError> invalid(std::string message) {
  return std::unexpected(CodegenError::invalid(std::move(message)));
}

// Outside a repeat the count is absent, so a step there fails as soon as it carries a repeat
// patch.
Status validate_exchange(const ExchangeStep& step, std::optional<std::uint32_t> repeat_count) {
  if (const Status program = validate_exchange_program(step); !program) return program;
  if (step.setup_patch) {
    const ExchangeSetupPatch& patch = *step.setup_patch;
    // Offsets and values are parallel lists, so their lengths must match; a setup patch that is
    // present must also hold at least one pair.
    if (patch.offsets.words.empty() || patch.offsets.words.size() != patch.values.words.size()) {
      return invalid("exchange setup patch has an invalid shape");
    }
  }
  for (const ExchangePatch& patch : step.repeat_patches) {
    // A repeat patch supplies one value word per iteration, so a count of 8 needs exactly 8 words.
    // The offset must land inside the program, and the values must start on a 4-byte boundary.
    if (!repeat_count || patch.values.words.size() != *repeat_count ||
        patch.word_offset >= step.program.words.size() || patch.values.address % 4u != 0) {
      return invalid("exchange patch has invalid shape or address");
    }
  }
  return {};
}

Status validate_compute(const ComputeStep& step, std::optional<std::size_t> repeat_pointer_count) {
  if (step.symbol.empty()) return invalid("compute symbol is empty");
  // Inputs and arguments share one register budget, and the output address is not counted in it. A
  // kernel without inputs is refused even if it has arguments.
  const std::size_t total = step.input_addresses.size() + step.arguments.size();
  if (step.input_addresses.empty() || total > max_kernel_operands) {
    return invalid(fmt::format("kernel {} needs {} input/argument registers; 1..={} are supported",
                               step.symbol, total, max_kernel_operands));
  }
  if (const Status output = validate_address(step.output_address, repeat_pointer_count); !output) {
    return output;
  }
  for (const TileAddress& input : step.input_addresses) {
    if (const Status checked = validate_address(input, repeat_pointer_count); !checked) {
      return checked;
    }
  }
  return {};
}

// The pointer count also marks being inside a repeat: it is set for a repeat body even when that
// body has zero pointers.
Status validate_repeat(const RepeatStep& step, std::optional<std::size_t> repeat_pointer_count) {
  // Checked before the count: a nested repeat is refused whatever it holds.
  if (repeat_pointer_count) return invalid("nested finalized repeats are not yet supported");
  if (step.count == 0) return invalid("repeat count must be nonzero");
  // Passing both counts down lets the body use repeat pointers and patches; it also makes a
  // further repeat in the body fail, which bounds the recursion.
  return validate_steps(step.body, step.iterated_pointers.size(), step.count);
}

}  // namespace

Status validate(const TileProgram& program) {
  return validate_steps(program.steps, std::nullopt, std::nullopt);
}

Status validate_steps(std::span<const TileStep> steps,
                      std::optional<std::size_t> repeat_pointer_count,
                      std::optional<std::uint32_t> repeat_count) {
  for (const TileStep& step : steps) {
    Status checked;
    if (const auto* exchange = std::get_if<ExchangeStep>(&step)) {
      checked = validate_exchange(*exchange, repeat_count);
    } else if (const auto* compute = std::get_if<ComputeStep>(&step)) {
      checked = validate_compute(*compute, repeat_pointer_count);
    } else {
      // Every alternative other than exchange and compute must be a repeat, since std::get throws
      // on a mismatch.
      checked = validate_repeat(std::get<RepeatStep>(step), repeat_pointer_count);
    }
    if (!checked) return checked;
  }
  return {};
}

Status validate_exchange_program(const ExchangeStep& step) {
  namespace words = ipu_exchange::words;
  const std::vector<std::uint32_t>& program = step.program.words;
  // Emission places the timed-start and idle-sync words itself, right before
  // calling the program; a program carrying them would run them twice.
  const bool timed_word_inside = std::any_of(program.begin(), program.end(), [](std::uint32_t w) {
    return w == words::exchange_idle_sync || w == words::exchange_active_marker;
  });
  // The emptiness test has to come before back(), which is undefined on an empty vector.
  if (step.program.address % 4u != 0 || program.empty() ||
      program.back() != words::exchange_return || timed_word_inside) {
    return invalid("exchange phase has an invalid boundary or timed program");
  }
  // The return word is already known to be there, so an active tile needs at least one word before
  // it, while an inactive tile must have the return word alone.
  if (step.active ? program.size() < 2 : program.size() >= 2) {
    return invalid("exchange participation does not match timed program");
  }
  return {};
}

Status validate_address(const TileAddress& address,
                        std::optional<std::size_t> repeat_pointer_count) {
  if (const auto* pointer = std::get_if<TileAddress::RepeatPointer>(&address)) {
    // With three pointers the valid indexes are 0 to 2, and outside a repeat none is valid. Other
    // kinds of address pass without a check.
    if (!repeat_pointer_count || pointer->index >= *repeat_pointer_count) {
      return invalid("compute address refers to an unavailable repeat pointer");
    }
  }
  return {};
}

}  // namespace ipu_codegen
