#pragma once
// Source text to tokens for the assembler. Comments are blanked out first
// (replaced by spaces, newlines kept) so every token keeps the line and
// column it has in the file. The source is then split into statements (lines,
// and ";" within a line) and each statement into tokens.
//
// Tokens view the blanked text instead of copying it: a whole source is one
// copy, one vector of tokens and one vector of statements, however many
// statements it holds. Only a string with escapes needs text of its own.

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ipu_sdk::detail {

// Laid out largest field first: a source holds a token every few bytes.
struct Token {
  enum class Kind : std::uint8_t { Identifier, Number, String, Punct };
  std::string_view text;     // identifier, string contents or the punctuation character
  std::int64_t number = 0;   // Number only
  std::uint32_t column = 0;  // 1-based
  Kind kind = Kind::Punct;
};

struct LexError {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string message;
};

// One statement: its tokens, all on one line.
struct Statement {
  std::uint32_t line = 0;
  std::span<const Token> tokens;
};

// The source with // and /* */ comments replaced by spaces; an unterminated
// block comment is reported at its opening.
[[nodiscard]] std::string blank_comments(std::string_view source, std::vector<LexError>& errors);

// A lexed source: the blanked text and the statements whose tokens view it.
// Lines whose first non-blank character is "#" are refused, and a line with
// a bad token loses the statement the token is in. The tokens point into
// this object's own storage, so it is never copied or moved.
class TokenizedSource {
 public:
  TokenizedSource(std::string_view source, std::vector<LexError>& errors);
  TokenizedSource(const TokenizedSource&) = delete;
  TokenizedSource& operator=(const TokenizedSource&) = delete;

  [[nodiscard]] std::span<const Statement> statements() const { return statements_; }

 private:
  void tokenize(std::vector<LexError>& errors);

  std::string blanked_;
  std::deque<std::string> unescaped_;  // strings whose escapes were resolved
  std::vector<Token> tokens_;
  std::vector<Statement> statements_;
};

}  // namespace ipu_sdk::detail
