#pragma once
// Second-pass evaluation: an expression becomes a constant or a value a
// relocation can hold (one location or undefined symbol plus an addend),
// and a symbolic value becomes the target and addend of its relocation.

#include <cstdint>
#include <optional>
#include <utility>

#include "assembly.hpp"

namespace ipu_sdk::detail {

[[nodiscard]] std::optional<Value> evaluate(Assembly& assembly, const Expression& expression,
                                            std::uint32_t line);

// Labels that are not global are reached through their section with the
// label's offset in the addend, as GNU as does; anything else through its
// symbol, which is noted as relocated.
[[nodiscard]] std::optional<std::pair<RelocationTarget, std::int32_t>> relocation_for(
    Assembly& assembly, const Value& value, std::uint32_t line, std::uint32_t column);

}  // namespace ipu_sdk::detail
