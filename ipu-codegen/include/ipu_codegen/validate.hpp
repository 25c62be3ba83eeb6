#pragma once
// Structural rules that emission relies on, checked before any code is
// produced. Only the program itself is looked at (not symbols or options);
// the first broken rule is returned as CodegenError::Invalid.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "ipu_codegen/error.hpp"
#include "ipu_codegen/program.hpp"

namespace ipu_codegen {

// Most input and argument registers a compute step may use: $m3..$m9.
inline constexpr std::size_t max_kernel_operands = 7;

[[nodiscard]] std::expected<void, CodegenError> validate(const TileProgram& program);

// The recursive walk: both counts are absent at top level and present inside
// a repeat body.
[[nodiscard]] std::expected<void, CodegenError> validate_steps(
    std::span<const TileStep> steps, std::optional<std::size_t> repeat_pointer_count,
    std::optional<std::uint32_t> repeat_count);

[[nodiscard]] std::expected<void, CodegenError> validate_exchange_program(const ExchangeStep& step);

[[nodiscard]] std::expected<void, CodegenError> validate_address(
    const TileAddress& address, std::optional<std::size_t> repeat_pointer_count);

}  // namespace ipu_codegen
