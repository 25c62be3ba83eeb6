#pragma once
// Source text to tokens for the assembler. Comments are blanked out first
// (replaced by spaces, newlines kept) so every token keeps the line and
// column it has in the file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ipu_sdk::detail {

struct Token {
  enum class Kind : std::uint8_t { Identifier, Number, String, Punct };
  Kind kind = Kind::Punct;
  std::string text;          // identifier, string contents or the punctuation character
  std::int64_t number = 0;   // Number only
  std::uint32_t column = 0;  // 1-based
};

struct LexError {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string message;
};

// The source with // and /* */ comments replaced by spaces; an unterminated
// block comment is reported at its opening.
[[nodiscard]] std::string blank_comments(std::string_view source, std::vector<LexError>& errors);

// One statement: its tokens on one line, from `first_column` on.
struct Statement {
  std::uint32_t line = 0;
  std::vector<Token> tokens;
};

// Splits blanked source into statements (lines, and ";" within a line) and
// tokenizes them. Lines whose first non-blank character is "#" are refused.
[[nodiscard]] std::vector<Statement> tokenize(std::string_view blanked,
                                              std::vector<LexError>& errors);

}  // namespace ipu_sdk::detail
