#pragma once
// The first pass: statements to the layout of the sections, the symbols and
// the instructions, words and sizes left for the second pass. Every
// instruction and word is 4 bytes, so a label's place is known as soon as
// it is read; expressions are parsed here and evaluated in the second pass.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "assembly.hpp"
#include "lexer.hpp"

namespace ipu_sdk::detail {

// Labels, then a directive or an instruction.
void parse_statement(Assembly& assembly, const Statement& statement);

// The directive `head`, with its operand tokens `rest` (directives.cpp).
void parse_directive(Assembly& assembly, const Token& head, std::span<const Token> rest,
                     std::uint32_t line);

// Splits tokens at top-level commas into `parts` (cleared first).
void split_operands(std::span<const Token> tokens, std::vector<std::span<const Token>>& parts);

// A sum of numbers, symbols and "." joined by + and -; `column` places the
// diagnostic of an empty operand.
[[nodiscard]] std::optional<Expression> parse_expression(Assembly& assembly,
                                                         std::span<const Token> tokens,
                                                         std::uint32_t line, std::uint32_t column);

// A constant known in the first pass (sizes and alignments).
[[nodiscard]] std::optional<std::int64_t> parse_constant(Assembly& assembly,
                                                         std::span<const Token> tokens,
                                                         std::uint32_t line, std::uint32_t column);

// A $m register or an expression.
[[nodiscard]] std::optional<Operand> parse_operand(Assembly& assembly,
                                                   std::span<const Token> tokens,
                                                   std::uint32_t line, std::uint32_t column);

}  // namespace ipu_sdk::detail
