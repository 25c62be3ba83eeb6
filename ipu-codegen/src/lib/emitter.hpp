#pragma once
// Internal to emission: the working values shared by the step walk, the
// repeat loop and the exchange sequences while one program is emitted.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipu_codegen/error.hpp"
#include "ipu_codegen/program.hpp"
#include "ipu_codegen/symbols.hpp"
#include "ipu_codegen/tile_code.hpp"

namespace ipu_codegen::detail {

using Status = std::expected<void, CodegenError>;

[[nodiscard]] inline std::unexpected<CodegenError> invalid(std::string message) {
  return std::unexpected(CodegenError::invalid(std::move(message)));
}

// MRegister conventions of generated code.
namespace reg {
inline constexpr MRegister scratch{0};  // counters, jump targets
inline constexpr MRegister output{2};   // compute output, sample address, routine operand 1
inline constexpr MRegister first_input{3};
inline constexpr MRegister copy_count{4};
inline constexpr MRegister barrier_link{7};
inline constexpr MRegister control{8};
inline constexpr MRegister routine_link{9};
inline constexpr MRegister call_link{10};
inline constexpr MRegister stack{11};
inline constexpr MRegister zero{15};
}  // namespace reg

// Exchange control registers written before every exchange.
namespace special {
inline constexpr std::uint8_t incoming_base = 0xA4;
inline constexpr std::uint8_t exchange_start = 0xA6;
inline constexpr std::uint8_t exchange_clear = 0xA7;
}  // namespace special

struct Emitter {
  TileCode& code;
  std::uint16_t tile;
  const SymbolTable& symbols;
  std::uint32_t code_address;
  // Resolved whenever any step, at any depth, is an active exchange.
  std::optional<std::uint32_t> worker_barrier;
  // Every row the code relies on, in emission order; they point into the
  // program, which outlives the emission.
  std::vector<const PlacedExchangeRow*> rows;
};

// The enclosing repeat while its body is emitted; absent at top level.
struct RepeatScope {
  std::size_t pointer_count;
  std::uint32_t count;
};

[[nodiscard]] Status emit_steps(Emitter& e, std::span<const TileStep> steps,
                                std::optional<RepeatScope> scope);
[[nodiscard]] Status emit_repeat(Emitter& e, const RepeatStep& step);
[[nodiscard]] Status emit_compute(Emitter& e, const ComputeStep& step,
                                  std::optional<RepeatScope> scope);
[[nodiscard]] Status emit_address(Emitter& e, MRegister target, const TileAddress& address,
                                  std::optional<RepeatScope> scope);
[[nodiscard]] Status emit_cycle_sample(Emitter& e, std::uint32_t address);

// Whether a step is, or contains, an exchange that this tile takes part in.
[[nodiscard]] bool active_exchange(const TileStep& step);

// Appends `brz $m0` to the address reached after `body` ran: the counted-loop
// tail shared by the invocation loop and repeat loops. Decrements the counter
// in word 0 of the frame at $m11, leaves when it reaches zero, else jumps to
// `loop_top`.
[[nodiscard]] Status emit_loop_tail(Emitter& e, std::uint32_t loop_top);

}  // namespace ipu_codegen::detail
