// Blanking runs from one quote or slash to the next (found with memchr, each
// position looked up once), since nothing else can open a string or a
// comment; a comment's bytes become spaces a line at a time. Tokenizing
// classifies a token's first character through one table and measures runs
// of blanks and identifier characters with strspn; a token is a view of the
// line it is on.

#include "lexer.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace ipu_sdk::detail {

namespace {

enum class CharClass : std::uint8_t {
  Other,
  Blank,
  Semicolon,
  IdentifierStart,
  Digit,
  Quote,
  Punct
};

constexpr std::array<CharClass, 256> char_classes = [] {
  std::array<CharClass, 256> classes{};
  for (const char c : std::string_view(" \t\r\f\v"))
    classes[static_cast<unsigned char>(c)] = CharClass::Blank;
  for (int c = 'a'; c <= 'z'; ++c)
    classes[static_cast<std::size_t>(c)] = CharClass::IdentifierStart;
  for (int c = 'A'; c <= 'Z'; ++c)
    classes[static_cast<std::size_t>(c)] = CharClass::IdentifierStart;
  for (const char c : std::string_view("_.$")) {
    classes[static_cast<unsigned char>(c)] = CharClass::IdentifierStart;
  }
  for (int c = '0'; c <= '9'; ++c) classes[static_cast<std::size_t>(c)] = CharClass::Digit;
  for (const char c : std::string_view(",:+-()@%="))
    classes[static_cast<unsigned char>(c)] = CharClass::Punct;
  classes[static_cast<unsigned char>(';')] = CharClass::Semicolon;
  classes[static_cast<unsigned char>('"')] = CharClass::Quote;
  return classes;
}();

CharClass class_of(char c) { return char_classes[static_cast<unsigned char>(c)]; }

bool identifier_char(char c) {
  const CharClass k = class_of(c);
  return k == CharClass::IdentifierStart || k == CharClass::Digit;
}

// The end of the run of characters of `set` from line[i] on. The lexed text
// is NUL-terminated and each line ends at a newline or at that NUL, neither
// of which is in a set, so strspn never reads past the line.
std::size_t run_end(std::string_view line, std::size_t i, const char* set) {
  return std::min(i + std::strspn(line.data() + i, set), line.size());
}
constexpr const char* blanks = " \t\r\f\v";
constexpr const char* identifier_chars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_.$0123456789";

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
    const char c =
        text[j] >= 'A' && text[j] <= 'Z' ? static_cast<char>(text[j] - 'A' + 'a') : text[j];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      digit = 99;
    }
    if (digit >= base) {
      message =
          fmt::format("invalid digit '{}' in number '{}'", text[j], text.substr(i, j + 1 - i));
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

// The position of the first `c` in text[from, size), or `size`.
std::size_t find_char(const char* text, std::size_t from, std::size_t size, char c) {
  if (from >= size) return size;
  const void* found = std::memchr(text + from, c, size - from);
  return found == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(found) - text);
}

// Replaces text[from, to) by spaces, keeping the newlines.
void blank(char* text, std::size_t from, std::size_t to) {
  while (from < to) {
    const std::size_t end = std::min(find_char(text, from, to, '\n'), to);
    std::memset(text + from, ' ', end - from);
    from = end + 1;
  }
}

// Where the string whose contents start at `i` stops blanking: after its
// closing quote, or at the end of its line (strings never span lines; the
// tokenizer reports the open one). A backslash escapes the next character
// unless that ends the line.
std::size_t skip_string(const char* text, std::size_t i, std::size_t size) {
  for (; i < size; ++i) {
    const char c = text[i];
    if (c == '\n') return i;
    if (c == '\\' && i + 1 < size && text[i + 1] != '\n') {
      ++i;
    } else if (c == '"') {
      return i + 1;
    }
  }
  return size;
}

}  // namespace

std::string blank_comments(std::string_view source, std::vector<LexError>& errors) {
  std::string out(source);
  char* const text = out.data();
  const std::size_t size = out.size();
  // The next quote and slash at or after the scan position, each found once.
  std::size_t quote = find_char(text, 0, size, '"');
  std::size_t slash = find_char(text, 0, size, '/');
  std::size_t i = 0;
  while (i < size) {
    if (quote < i) quote = find_char(text, i, size, '"');
    if (slash < i) slash = find_char(text, i, size, '/');
    const std::size_t next = std::min(quote, slash);
    if (next == size) break;
    if (next == quote) {
      i = skip_string(text, next + 1, size);
      continue;
    }
    const char after = next + 1 < size ? text[next + 1] : '\0';
    if (after == '/') {
      const std::size_t end = find_char(text, next, size, '\n');
      std::memset(text + next, ' ', end - next);
      i = end;
    } else if (after == '*') {
      const std::size_t close = std::string_view(out).find("*/", next + 2);
      if (close == std::string_view::npos) {
        std::uint32_t line = 1;
        std::size_t line_start = 0;
        for (std::size_t k = find_char(text, 0, next, '\n'); k < next;
             k = find_char(text, k + 1, next, '\n')) {
          ++line;
          line_start = k + 1;
        }
        errors.push_back(
            {line, static_cast<std::uint32_t>(next - line_start + 1), "unterminated /* comment"});
        blank(text, next, size);
        return out;
      }
      blank(text, next, close + 2);
      i = close + 2;
    } else {
      i = next + 1;
    }
  }
  return out;
}

TokenizedSource::TokenizedSource(std::string_view source, std::vector<LexError>& errors)
    : blanked_(blank_comments(source, errors)) {
  tokenize(errors);
}

void TokenizedSource::tokenize(std::vector<LexError>& errors) {
  const std::string_view blanked = blanked_;
  // Most tokens and the blanks between them take several characters; the
  // statements' spans are made at the end, once the tokens no longer move.
  tokens_.reserve(blanked.size() / 6 + 16);
  struct Range {
    std::uint32_t line;
    std::size_t begin;
    std::size_t end;
  };
  std::vector<Range> ranges;
  ranges.reserve(blanked.size() / 16 + 4);
  std::uint32_t line_number = 0;
  std::size_t start = 0;
  while (start <= blanked.size()) {
    ++line_number;
    const std::size_t end = find_char(blanked.data(), start, blanked.size(), '\n');
    const std::string_view line = blanked.substr(start, end - start);
    start = end + 1;

    const std::size_t first = run_end(line, 0, blanks);
    if (first < line.size() && line[first] == '#') {
      const std::size_t word_end = run_end(line, first + 1, identifier_chars);
      errors.push_back({line_number, static_cast<std::uint32_t>(first + 1),
                        fmt::format("preprocessor directive '{}' is not supported: popc "
                                    "assembles its input without a preprocessor",
                                    line.substr(first, word_end - first))});
      continue;
    }

    std::size_t statement_begin = tokens_.size();
    const auto close_statement = [&] {
      if (tokens_.size() != statement_begin) {
        ranges.push_back({line_number, statement_begin, tokens_.size()});
      }
      statement_begin = tokens_.size();
    };
    // A bad token drops the statement it is in and the rest of the line.
    const auto refuse = [&](std::uint32_t column, std::string message) {
      errors.push_back({line_number, column, std::move(message)});
      tokens_.resize(statement_begin);
    };
    std::size_t i = first;
    bool refused = false;
    while (i < line.size() && !refused) {
      const char c = line[i];
      const auto column = static_cast<std::uint32_t>(i + 1);
      switch (class_of(c)) {
        case CharClass::Blank: i = run_end(line, i, blanks); break;
        case CharClass::Semicolon:
          close_statement();
          ++i;
          break;
        case CharClass::IdentifierStart: {
          const std::size_t j = run_end(line, i, identifier_chars);
          tokens_.push_back(
              {.text = line.substr(i, j - i), .column = column, .kind = Token::Kind::Identifier});
          i = j;
          break;
        }
        case CharClass::Digit: {
          std::int64_t value = 0;
          std::string message;
          const auto next = lex_number(line, i, value, message);
          if (!next) {
            refuse(column, std::move(message));
            refused = true;
            break;
          }
          tokens_.push_back({.text = line.substr(i, *next - i),
                             .number = value,
                             .column = column,
                             .kind = Token::Kind::Number});
          i = *next;
          break;
        }
        case CharClass::Quote: {
          std::size_t j = i + 1;
          bool escaped = false;
          bool closed = false;
          for (; j < line.size(); ++j) {
            if (line[j] == '\\' && j + 1 < line.size()) {
              escaped = true;
              ++j;
            } else if (line[j] == '"') {
              closed = true;
              break;
            }
          }
          if (!closed) {
            refuse(column, "unterminated string");
            refused = true;
            break;
          }
          std::string_view text = line.substr(i + 1, j - i - 1);
          if (escaped) {
            std::string& unescaped = unescaped_.emplace_back();
            for (std::size_t k = 0; k < text.size(); ++k) {
              if (text[k] == '\\') ++k;
              unescaped += text[k];
            }
            text = unescaped;
          }
          tokens_.push_back({.text = text, .column = column, .kind = Token::Kind::String});
          i = j + 1;
          break;
        }
        case CharClass::Punct:
          tokens_.push_back(
              {.text = line.substr(i, 1), .column = column, .kind = Token::Kind::Punct});
          ++i;
          break;
        case CharClass::Other:
          refuse(column, fmt::format("unexpected character '{}'", c));
          refused = true;
          break;
      }
    }
    close_statement();
  }
  statements_.reserve(ranges.size());
  for (const Range& r : ranges) {
    statements_.push_back(
        {r.line, std::span<const Token>(tokens_).subspan(r.begin, r.end - r.begin)});
  }
}

}  // namespace ipu_sdk::detail
