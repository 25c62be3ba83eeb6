// Operands of the first pass: a statement's tokens split at top-level
// commas, each part a $m register or an expression. An expression is read
// left to right as a constant plus signed terms (symbols and "."), so any
// run of + and - folds into the sign of what follows; whether its terms
// reduce to something a relocation can hold is decided when it is evaluated.

#include <limits>

#include <fmt/format.h>

#include "parse.hpp"

namespace ipu_sdk::detail {

namespace {

bool is_sign(const Token& t) {
  return t.kind == Token::Kind::Punct && (t.text == "+" || t.text == "-");
}

}  // namespace

// No tokens give no parts, but once there is a token each comma separates two parts, even empty
// ones: "a,,b" gives three with the middle one empty, and "a," gives two. Empty parts are kept so
// that the operand count is right and parse_expression can report the missing operand. The parts
// view the caller's tokens and hold no copies.
void split_operands(std::span<const Token> tokens, std::vector<std::span<const Token>>& parts) {
  parts.clear();
  if (tokens.empty()) return;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= tokens.size(); ++i) {
    if (i == tokens.size() || (tokens[i].kind == Token::Kind::Punct && tokens[i].text == ",")) {
      parts.push_back(tokens.subspan(start, i - start));
      start = i + 1;
    }
  }
}

std::optional<Expression> parse_expression(Assembly& assembly, std::span<const Token> tokens,
                                           std::uint32_t line, std::uint32_t column) {
  Expression expression;
  // The place is taken now because "." means the location where the statement stands, and the
  // section will have moved on by the time the expression is evaluated.
  expression.dot = assembly.here();
  expression.column = tokens.empty() ? column : tokens.front().column;
  if (tokens.empty()) {
    assembly.error(line, column, "missing operand");
    return std::nullopt;
  }
  std::size_t i = 0;
  bool negative = false;
  bool expect_term = true;
  while (i < tokens.size()) {
    const Token& t = tokens[i];
    if (is_sign(t)) {
      // Each "-" flips the sign and "+" leaves it: in "a - -4" the two flips cancel, so 4 is added
      // to the constant.
      if (t.text == "-") negative = !negative;
      ++i;
      continue;
    }
    if (!expect_term) {
      assembly.error(line, t.column, fmt::format("expected '+' or '-' before '{}'", t.text));
      return std::nullopt;
    }
    if (t.kind == Token::Kind::Number) {
      // The lexer refuses numbers above the int64 maximum, so this negation cannot overflow. The
      // sum can, so it is tested before the addition by comparing against the limit less v: with
      // the constant at the maximum and v = 1, maximum - 1 is smaller than the constant and the
      // expression is refused.
      const std::int64_t v = negative ? -t.number : t.number;
      if ((v > 0 && expression.constant > std::numeric_limits<std::int64_t>::max() - v) ||
          (v < 0 && expression.constant < std::numeric_limits<std::int64_t>::min() - v)) {
        assembly.error(line, t.column, "expression overflows");
        return std::nullopt;
      }
      expression.constant += v;
    } else if (t.kind == Token::Kind::Identifier && !t.text.starts_with("$")) {
      // "." is stored as a term with an empty name. Other names are marked as referenced here, in
      // the first pass, even if a later token makes the expression fail.
      expression.terms.push_back({t.text == "." ? std::string_view() : t.text, negative, t.column});
      if (t.text != ".") assembly.symbol(t.text).referenced = true;
    } else if (t.kind == Token::Kind::Identifier) {
      assembly.error(line, t.column, fmt::format("register '{}' in an expression", t.text));
      return std::nullopt;
    } else {
      assembly.error(line, t.column, fmt::format("unexpected '{}' in expression", t.text));
      return std::nullopt;
    }
    // A sign applies to one term only, so it is cleared before the next.
    negative = false;
    expect_term = false;
    ++i;
    // The next token must be an operator.
    if (i < tokens.size() && !is_sign(tokens[i])) {
      assembly.error(line, tokens[i].column,
                     fmt::format("expected '+' or '-' before '{}'", tokens[i].text));
      return std::nullopt;
    }
    expect_term = true;
  }
  // Catches a sign with no term after it, as in "4 +" or a lone "-".
  if (expect_term && (tokens.back().kind == Token::Kind::Punct)) {
    assembly.error(line, tokens.back().column, "expression ends with an operator");
    return std::nullopt;
  }
  return expression;
}

// Symbols are refused even where they would cancel, as in "a - a", since terms are not reduced
// here; "8 - 4" gives 4.
std::optional<std::int64_t> parse_constant(Assembly& assembly, std::span<const Token> tokens,
                                           std::uint32_t line, std::uint32_t column) {
  auto expression = parse_expression(assembly, tokens, line, column);
  if (!expression) return std::nullopt;
  if (!expression->terms.empty()) {
    assembly.error(line, expression->column, "expected a constant");
    return std::nullopt;
  }
  return expression->constant;
}

// Only a lone "$" token is read as a register. Something like "$m1 + 4" goes on to
// parse_expression, which refuses the register there.
std::optional<Operand> parse_operand(Assembly& assembly, std::span<const Token> tokens,
                                     std::uint32_t line, std::uint32_t column) {
  if (tokens.size() == 1 && tokens[0].kind == Token::Kind::Identifier &&
      tokens[0].text.starts_with("$")) {
    const std::string_view text = tokens[0].text;
    std::uint32_t number = 0;
    // One or two digits may follow "$m": "$m12" gives 1 * 10 + 2 = 12. The test below also refuses
    // "$m16" for its range and "$m05" for its leading zero, so a register has one spelling.
    bool ok = text.size() > 2 && text.size() <= 4 && text[1] == 'm';
    for (std::size_t k = 2; ok && k < text.size(); ++k) {
      ok = text[k] >= '0' && text[k] <= '9';
      number = number * 10 + static_cast<std::uint32_t>(text[k] - '0');
    }
    if (!ok || number > 15 || (text.size() == 4 && text[2] == '0')) {
      assembly.error(line, tokens[0].column,
                     fmt::format("unknown register '{}' (registers are $m0 to $m15)", text));
      return std::nullopt;
    }
    return RegisterOperand{number, tokens[0].column};
  }
  auto expression = parse_expression(assembly, tokens, line, column);
  if (!expression) return std::nullopt;
  return std::move(*expression);
}

}  // namespace ipu_sdk::detail
