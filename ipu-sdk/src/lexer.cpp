#include "lexer.hpp"

#include <cctype>
#include <limits>

#include <fmt/format.h>

namespace ipu_sdk::detail {

namespace {

bool identifier_start(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '$';
}
bool identifier_char(char c) {
  return identifier_start(c) || std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// Parses a number token at `text[i]`; returns its end or reports an error.
std::optional<std::size_t> lex_number(std::string_view text, std::size_t i, std::int64_t& value,
                                      std::string& message) {
  unsigned base = 10;
  std::size_t j = i;
  if (text[j] == '0' && j + 1 < text.size() && (text[j + 1] == 'x' || text[j + 1] == 'X')) {
    base = 16;
    j += 2;
  } else if (text[j] == '0' && j + 1 < text.size() && (text[j + 1] == 'b' || text[j + 1] == 'B')) {
    base = 2;
    j += 2;
  }
  const std::size_t digits_start = j;
  std::uint64_t result = 0;
  bool overflow = false;
  for (; j < text.size() && identifier_char(text[j]); ++j) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[j])));
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      digit = 99;
    }
    if (digit >= base) {
      message = fmt::format("invalid digit '{}' in number '{}'", text[j],
                            text.substr(i, j + 1 - i));
      return std::nullopt;
    }
    if (result > (std::numeric_limits<std::uint64_t>::max() - digit) / base) overflow = true;
    result = result * base + digit;
  }
  if (j == digits_start) {
    message = fmt::format("number '{}' has no digits", text.substr(i, j - i));
    return std::nullopt;
  }
  if (overflow || result > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    message = fmt::format("number '{}' is too large", text.substr(i, j - i));
    return std::nullopt;
  }
  value = static_cast<std::int64_t>(result);
  return j;
}

}  // namespace

std::string blank_comments(std::string_view source, std::vector<LexError>& errors) {
  std::string out(source);
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  bool in_string = false;
  for (std::size_t i = 0; i < out.size(); ++i, ++column) {
    const char c = out[i];
    if (c == '\n') {
      ++line;
      column = 0;
      in_string = false;  // strings never span lines; the lexer reports the open one
      continue;
    }
    if (in_string) {
      if (c == '\\' && i + 1 < out.size() && out[i + 1] != '\n') {
        ++i;
        ++column;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '/') {
      for (; i < out.size() && out[i] != '\n'; ++i) out[i] = ' ';
      --i;
    } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '*') {
      const std::uint32_t open_line = line;
      const std::uint32_t open_column = column;
      out[i] = out[i + 1] = ' ';
      std::size_t j = i + 2;
      column += 2;
      bool closed = false;
      for (; j < out.size(); ++j, ++column) {
        if (out[j] == '*' && j + 1 < out.size() && out[j + 1] == '/') {
          out[j] = out[j + 1] = ' ';
          ++j;
          ++column;
          closed = true;
          break;
        }
        if (out[j] == '\n') {
          ++line;
          column = 0;
        } else {
          out[j] = ' ';
        }
      }
      if (!closed) {
        errors.push_back({open_line, open_column, "unterminated /* comment"});
        return out;
      }
      i = j;
    }
  }
  return out;
}

std::vector<Statement> tokenize(std::string_view blanked, std::vector<LexError>& errors) {
  std::vector<Statement> statements;
  std::uint32_t line_number = 0;
  std::size_t start = 0;
  while (start <= blanked.size()) {
    ++line_number;
    std::size_t end = blanked.find('\n', start);
    if (end == std::string_view::npos) end = blanked.size();
    const std::string_view line = blanked.substr(start, end - start);
    start = end + 1;

    const std::size_t first = line.find_first_not_of(" \t\r\f\v");
    if (first != std::string_view::npos && line[first] == '#') {
      std::size_t word_end = first + 1;
      while (word_end < line.size() && identifier_char(line[word_end])) ++word_end;
      errors.push_back({line_number, static_cast<std::uint32_t>(first + 1),
                        fmt::format("preprocessor directive '{}' is not supported: popc "
                                    "assembles its input without a preprocessor",
                                    line.substr(first, word_end - first))});
      continue;
    }

    Statement current{line_number, {}};
    std::size_t i = 0;
    while (i < line.size()) {
      const char c = line[i];
      const auto column = static_cast<std::uint32_t>(i + 1);
      if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        ++i;
      } else if (c == ';') {
        if (!current.tokens.empty()) statements.push_back(std::move(current));
        current = Statement{line_number, {}};
        ++i;
      } else if (identifier_start(c)) {
        std::size_t j = i + 1;
        while (j < line.size() && identifier_char(line[j])) ++j;
        current.tokens.push_back(
            {Token::Kind::Identifier, std::string(line.substr(i, j - i)), 0, column});
        i = j;
      } else if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
        std::int64_t value = 0;
        std::string message;
        const auto next = lex_number(line, i, value, message);
        if (!next) {
          errors.push_back({line_number, column, message});
          current.tokens.clear();
          break;
        }
        current.tokens.push_back(
            {Token::Kind::Number, std::string(line.substr(i, *next - i)), value, column});
        i = *next;
      } else if (c == '"') {
        std::string text;
        std::size_t j = i + 1;
        bool closed = false;
        for (; j < line.size(); ++j) {
          if (line[j] == '\\' && j + 1 < line.size()) {
            text += line[++j];
          } else if (line[j] == '"') {
            closed = true;
            break;
          } else {
            text += line[j];
          }
        }
        if (!closed) {
          errors.push_back({line_number, column, "unterminated string"});
          current.tokens.clear();
          break;
        }
        current.tokens.push_back({Token::Kind::String, std::move(text), 0, column});
        i = j + 1;
      } else if (std::string_view(",:+-()@%=").find(c) != std::string_view::npos) {
        current.tokens.push_back({Token::Kind::Punct, std::string(1, c), 0, column});
        ++i;
      } else {
        errors.push_back({line_number, column, fmt::format("unexpected character '{}'", c)});
        current.tokens.clear();
        break;
      }
    }
    if (!current.tokens.empty()) statements.push_back(std::move(current));
  }
  return statements;
}

}  // namespace ipu_sdk::detail
