#pragma once
// Putting a line of a recording together and taking its numbers apart, with
// the separators of ipu_recording/format.hpp.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "ipu_recording/format.hpp"

namespace ipu_recording {

// "0x" and the lower-case hexadecimal digits of `value`, no leading zeros.
void append_hex(std::string& out, std::uint64_t value);

// A line of a recording put together field by field: every field but the
// first follows separator::field, so that the texts below read like the
// grammar and share its separators.
class LineText {
 public:
  LineText() = default;
  explicit LineText(std::string_view first) : text_(first) {}

  LineText& word(std::string_view text);
  LineText& hex(std::uint64_t value);
  // A signed number as {:#x} writes it: "-0x1" for -1.
  LineText& signed_hex(std::int64_t value);
  LineText& decimal(std::int64_t value);
  LineText& quoted(std::string_view text);
  // "name=value": `key` is one of the key:: names.
  LineText& keyed(std::string_view key, std::string_view value);
  LineText& keyed_hex(std::string_view key, std::uint64_t value);
  LineText& keyed_signed_hex(std::string_view key, std::int64_t value);
  LineText& keyed_decimal(std::string_view key, std::int64_t value);
  // `text` as it is, with no separator before it.
  LineText& append(std::string_view text);

  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  void separate();
  std::string text_;
};

// Text as a recording quotes it: in double quotes, with \\, \", and \xNN
// for every byte outside printable ASCII. unquote() is its inverse.
[[nodiscard]] std::string quoted(std::string_view text);
[[nodiscard]] std::optional<std::string> unquote(std::string_view text);

// The number a text of the format holds: decimal, or with base 16 "0x" and
// hexadecimal digits; nothing unless the whole text is one.
template <typename T>
[[nodiscard]] std::optional<T> parse_number(std::string_view text, int base = 10) {
  if (base == 16) {
    if (!text.starts_with(separator::hex_prefix)) return std::nullopt;
    text.remove_prefix(separator::hex_prefix.size());
  }
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace ipu_recording
