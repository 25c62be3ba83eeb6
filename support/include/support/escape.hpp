#pragma once
// The one escaper for the text formats the tools write. Each format takes
// some characters as they are and writes the others another way; the
// variants below are the ways the formats need, so that every writer of a
// format escapes alike and none keeps a loop of its own.

#include <string>
#include <string_view>

namespace support {

enum class Escaping {
  // A backslash before " and \, all else as it is: the debug form of a
  // string payload, and the linker's list of symbols in its log event.
  quotes,
  // As quotes, a line feed as \n, and a byte that begins no UTF-8 sequence
  // as U+FFFD: Prometheus label values, and the text a popc container was
  // expected to hold.
  quotes_and_lines,
  // As quotes, and every byte outside printable ASCII as \xNN (two lower
  // case digits), so that one line holds any bytes and reads back as they
  // were: the strings of a recording.
  quotes_and_bytes,
  // XML character data and attribute values (the tile map's SVG): & < > " '
  // as entities; the controls other than tab and line feed, bytes that
  // begin no UTF-8 sequence, and U+FFFE and U+FFFF, which XML cannot hold
  // either, as U+FFFD.
  xml,
};

// `text` with what `how` escapes escaped.
[[nodiscard]] std::string escaped(std::string_view text, Escaping how);

// The same in double quotes.
[[nodiscard]] std::string quoted(std::string_view text, Escaping how);

}  // namespace support
