/*
 * Builds a recording's lines field by field and reads quoted text back. The methods that add a
 * field first call separate(), then extend text_ and return the object, so that calls chain in the
 * order the fields appear; append() adds text with no separator. quoted() and unquote() are the
 * two directions of one escaping and must agree.
 */
#include "ipu_recording/line_text.hpp"

#include "support/escape.hpp"

namespace ipu_recording {

// Digits come out lowest first and are copied back in reverse: 42 gives 'a', then '2', and ends as
// "2a" after the prefix. Sixteen places hold any 64-bit value, and the do loop still writes one
// digit for zero.
void append_hex(std::string& out, std::uint64_t value) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  out += separator::hex_prefix;
  while (n > 0) out += digits[--n];
}

void LineText::separate() {
  if (!text_.empty()) text_ += separator::field;
}

LineText& LineText::word(std::string_view text) {
  separate();
  text_ += text;
  return *this;
}

LineText& LineText::hex(std::uint64_t value) {
  separate();
  append_hex(text_, value);
  return *this;
}

namespace {

// As {:#x} writes a signed number: "-0x1" for -1.
void append_signed_hex(std::string& out, std::int64_t value) {
  if (value < 0) out += '-';
  // Negating as unsigned keeps the smallest int64_t well defined: it has no positive counterpart,
  // and its digits come out as 8000000000000000.
  append_hex(out,
             value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value));
}

}  // namespace

LineText& LineText::signed_hex(std::int64_t value) {
  separate();
  append_signed_hex(text_, value);
  return *this;
}

LineText& LineText::decimal(std::int64_t value) {
  separate();
  text_ += std::to_string(value);
  return *this;
}

LineText& LineText::quoted(std::string_view text) {
  separate();
  // The qualified name is needed because the member quoted() hides the free function.
  text_ += ipu_recording::quoted(text);
  return *this;
}

LineText& LineText::keyed(std::string_view key, std::string_view value) {
  separate();
  text_ += key;
  text_ += value;
  return *this;
}

LineText& LineText::keyed_hex(std::string_view key, std::uint64_t value) {
  separate();
  text_ += key;
  append_hex(text_, value);
  return *this;
}

LineText& LineText::keyed_signed_hex(std::string_view key, std::int64_t value) {
  separate();
  text_ += key;
  append_signed_hex(text_, value);
  return *this;
}

LineText& LineText::keyed_decimal(std::string_view key, std::int64_t value) {
  separate();
  text_ += key;
  text_ += std::to_string(value);
  return *this;
}

LineText& LineText::append(std::string_view text) {
  text_ += text;
  return *this;
}

// The escaping is support's for bytes (support::Escaping::quotes_and_bytes),
// which writes the separators quote, escape and byte_escape as
// unquote() reads them; the round trip is tested.
std::string quoted(std::string_view text) {
  return support::quoted(text, support::Escaping::quotes_and_bytes);
}

std::optional<std::string> unquote(std::string_view text) {
  if (text.size() < 2 || text.front() != separator::quote || text.back() != separator::quote) {
    return std::nullopt;
  }
  text = text.substr(1, text.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A bare quote here would have ended the text early, so the whole is refused.
    if (c == separator::quote) return std::nullopt;
    if (c != separator::escape) {
      out += c;
      continue;
    }
    // An escape in last place means the closing quote was itself escaped, so the text never ended.
    if (i + 1 >= text.size()) return std::nullopt;
    const char next = text[++i];
    if (next == separator::quote || next == separator::escape) {
      out += next;
      continue;
    }
    // Two hex digits must still follow position i. The digits 4 and 1 build 0x41, the letter A;
    // upper-case digits are refused.
    if (next != separator::byte_escape || i + 2 >= text.size()) return std::nullopt;
    unsigned value = 0;
    for (int k = 0; k < 2; ++k) {
      const char h = text[++i];
      value <<= 4;
      if (h >= '0' && h <= '9') value |= static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f') value |= static_cast<unsigned>(h - 'a' + 10);
      else return std::nullopt;
    }
    out += static_cast<char>(value);
  }
  return out;
}

}  // namespace ipu_recording
