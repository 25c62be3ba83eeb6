/*
 * Builds the header and end lines of a recording as text, and describes input bytes by their
 * SHA-256 and size. The lines go through LineText, which separates the fields and quotes options
 * and paths. digest_text() and parse_digest() are a pair: a change to the key order or the hex
 * form has to be made in both.
 */
#include "ipu_recording/header.hpp"

#include "ipu_recording/call_text.hpp"
#include "ipu_recording/format.hpp"
#include "support/file.hpp"
#include "support/sha256.hpp"

namespace ipu_recording {

InputDigest digest_of(std::span<const std::uint8_t> bytes) {
  return InputDigest{support::sha256_hex(bytes), bytes.size()};
}

// A failed read gives nullopt, and its reason is dropped.
std::optional<InputDigest> digest_of_file(const std::filesystem::path& path) {
  const auto bytes = support::read_file(path, support::input_limit);
  if (!bytes) return std::nullopt;
  return digest_of(*bytes);
}

std::string digest_text(const InputDigest& digest) {
  return LineText()
      .keyed(key::sha256, digest.sha256)
      .keyed_decimal(key::size, static_cast<std::int64_t>(digest.size))
      .text();
}

std::optional<InputDigest> parse_digest(std::string_view text) {
  const std::size_t space = text.find(separator::field);
  const std::string_view hash = text.substr(0, space);
  // The tests run left to right: the prefix is checked before substr() cuts it off, and a missing
  // space is caught before space + 1, which would wrap npos round to 0. The hash must be exactly
  // 64 lower-case hex digits.
  if (!hash.starts_with(key::sha256) || hash.size() != key::sha256.size() + 64 ||
      hash.substr(key::sha256.size()).find_first_not_of("0123456789abcdef") !=
          std::string_view::npos ||
      space == std::string_view::npos || !text.substr(space + 1).starts_with(key::size)) {
    return std::nullopt;
  }
  const auto size = parse_number<std::uint64_t>(text.substr(space + 1 + key::size.size()));
  if (!size) return std::nullopt;
  return InputDigest{std::string(hash.substr(key::sha256.size())), *size};
}

std::string format_line() { return LineText(format_name).decimal(format_version).text(); }

std::string command_line(std::string_view command, std::string_view version) {
  return LineText(word::command).word(command).word(version).text();
}

std::string options_line(const std::vector<std::string>& options) {
  LineText line(word::options);
  for (const std::string& option : options) line.quoted(option);
  return line.text();
}

std::string device_line(std::string_view path) {
  return LineText(word::device).quoted(path).text();
}

std::string sdk_line(std::string_view path) { return LineText(word::sdk).quoted(path).text(); }

std::string config_line(const InputDigest& digest) {
  // The digest text holds a separator of its own, which word() leaves as it is, so the line
  // carries hash and size as two fields.
  return LineText(word::config).word(digest_text(digest)).text();
}

std::string bootloader_line(const InputDigest& digest) {
  return LineText(word::bootloader).word(digest_text(digest)).text();
}

std::string end_line(int status) {
  return LineText(word::end).keyed_decimal(key::status, status).text();
}

}  // namespace ipu_recording
