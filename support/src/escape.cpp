#include "support/escape.hpp"

#include <array>
#include <cstddef>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace support {

namespace {

constexpr std::string_view replacement = "\xef\xbf\xbd";  // U+FFFD

// What each variant does, one row per Escaping.
struct Rules {
  bool backslash_quotes = false;  // " and \ after a backslash
  bool line_feed = false;         // a line feed as \n
  bool hex_bytes = false;         // every byte outside printable ASCII as \xNN
  bool utf8 = false;              // a byte that begins no UTF-8 sequence as U+FFFD
  bool xml = false;               // entities; controls, U+FFFE and U+FFFF as U+FFFD
};

constexpr std::array<Rules, 4> rules = {{
    /* quotes */ {.backslash_quotes = true},
    /* quotes_and_lines */ {.backslash_quotes = true, .line_feed = true, .utf8 = true},
    /* quotes_and_bytes */ {.backslash_quotes = true, .hex_bytes = true},
    /* xml */ {.utf8 = true, .xml = true},
}};

std::string_view entity(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&apos;";
    default: return {};
  }
}

// U+FFFE or U+FFFF, as the three bytes at `at` (a sequence of that length).
bool is_noncharacter(std::string_view text, std::size_t at) {
  return text.substr(at, 2) == "\xef\xbf" && static_cast<unsigned char>(text[at + 2]) >= 0xbe;
}

}  // namespace

std::string escaped(std::string_view text, Escaping how) {
  const Rules& r = rules[static_cast<std::size_t>(how)];
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x80 && !r.hex_bytes) {
      // Text beyond ASCII: whole sequences as they are where it is checked,
      // single bytes as they are where it is not.
      const std::size_t length = r.utf8 ? utf8_sequence(text, at) : 1;
      if (length == 0 || (r.xml && length == 3 && is_noncharacter(text, at))) {
        out += replacement;
        ++at;
      } else {
        out.append(text.substr(at, length));
        at += length;
      }
      continue;
    }
    ++at;
    const char c = static_cast<char>(byte);
    if (r.backslash_quotes && (c == '"' || c == '\\')) {
      out += '\\';
      out += c;
    } else if (r.line_feed && c == '\n') {
      out += "\\n";
    } else if (r.hex_bytes && (byte < 0x20 || byte >= 0x7f)) {
      out += fmt::format("\\x{:02x}", byte);
    } else if (r.xml && !entity(c).empty()) {
      out += entity(c);
    } else if (r.xml && byte < 0x20 && c != '\t' && c != '\n') {
      out += replacement;
    } else {
      out += c;
    }
  }
  return out;
}

std::string quoted(std::string_view text, Escaping how) { return '"' + escaped(text, how) + '"'; }

}  // namespace support
