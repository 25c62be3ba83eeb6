// Repeat loops. The loop keeps a frame on the tile's stack at $m11:
//
//   word 0      iterations still to run, including the current one
//   word 1 + k  current value of iterated pointer k
//
// The frame is 4 * (pointers + 1) bytes rounded up to 8, so $m11 stays
// 8-aligned. Body steps read pointers from the frame; after each iteration
// every pointer advances by its stride, the counter drops by one and the loop
// leaves when it reaches zero. Kernels called from the body must preserve $m11.

#include <limits>

#include "emitter.hpp"
#include "support/checked.hpp"

namespace ipu_codegen::detail {

namespace {

std::expected<std::uint16_t, CodegenError> pointer_slot(std::size_t k) {
  const auto slot = support::narrow<std::uint16_t>(k + 1);
  if (!slot) return invalid("too many repeat pointers");
  return *slot;
}

}  // namespace

Status emit_repeat(Emitter& e, const RepeatStep& step) {
  TileCode& code = e.code;
  const std::size_t pointers = step.iterated_pointers.size();
  const auto frame_words = support::checked_add<std::size_t>(pointers, 1);
  if (!frame_words) return invalid("repeat frame size overflow");
  const auto frame_size = support::checked_mul<std::size_t>(*frame_words, 4);
  const auto rounded =
      frame_size ? support::checked_add<std::size_t>(*frame_size, 7) : std::nullopt;
  if (!rounded || (*rounded & ~std::size_t{7}) > std::numeric_limits<std::int32_t>::max()) {
    return invalid("repeat frame is too large");
  }
  const auto frame_bytes = static_cast<std::int32_t>(*rounded & ~std::size_t{7});

  if (auto status = code.add_immediate(reg::stack, reg::stack, -frame_bytes); !status) {
    return status;
  }
  if (auto status = code.setzi(reg::scratch, step.count); !status) return status;
  if (auto status = code.st32(reg::scratch, reg::stack, reg::zero, 0); !status) return status;
  for (std::size_t k = 0; k < pointers; ++k) {
    if (auto status = code.setzi(reg::scratch, step.iterated_pointers[k].initial_address);
        !status) {
      return status;
    }
    auto slot = pointer_slot(k);
    if (!slot) return std::unexpected(std::move(slot.error()));
    if (auto status = code.st32(reg::scratch, reg::stack, reg::zero, *slot); !status) return status;
  }
  auto loop_top = code.address(e.code_address);
  if (!loop_top) return std::unexpected(std::move(loop_top.error()));

  if (auto status = emit_steps(e, step.body, RepeatScope{pointers, step.count}); !status) {
    return status;
  }

  for (std::size_t k = 0; k < pointers; ++k) {
    auto slot = pointer_slot(k);
    if (!slot) return std::unexpected(std::move(slot.error()));
    if (auto status = code.ld32(reg::scratch, reg::stack, reg::zero, *slot); !status) return status;
    if (auto status = code.add_unsigned(reg::scratch, step.iterated_pointers[k].stride_bytes);
        !status) {
      return status;
    }
    if (auto status = code.st32(reg::scratch, reg::stack, reg::zero, *slot); !status) return status;
  }
  if (auto status = emit_loop_tail(e, *loop_top); !status) return status;
  return code.add_immediate(reg::stack, reg::stack, frame_bytes);
}

}  // namespace ipu_codegen::detail
