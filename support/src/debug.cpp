/*
 * Quotes text for debug forms; characters other than quotes and backslashes, newlines included,
 * pass unchanged.
 */
#include "support/debug.hpp"

namespace support {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace support
