#pragma once
// The lines around a recording's calls: the format line, the header that
// describes the run's inputs (so that breakcheck-replay can run the command
// again as it ran and refuse a CONFIG or a bootloader that is not the
// recorded run's), and the end.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ipu_recording {

// An input of the run as its header line describes it.
struct InputDigest {
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;
  friend bool operator==(const InputDigest&, const InputDigest&) = default;
};

[[nodiscard]] InputDigest digest_of(std::span<const std::uint8_t> bytes);
// The same of a file's content, or nothing when it cannot be read.
[[nodiscard]] std::optional<InputDigest> digest_of_file(const std::filesystem::path& path);
// "sha256={64 hex digits} size={bytes}", and its inverse.
[[nodiscard]] std::string digest_text(const InputDigest& digest);
[[nodiscard]] std::optional<InputDigest> parse_digest(std::string_view text);

// "breakcheck-recording 3"
[[nodiscard]] std::string format_line();
// "command breakcheck 0.1.0": the recording command and its version.
[[nodiscard]] std::string command_line(std::string_view command, std::string_view version);
// "options \"--tiles\" \"all\"": the options a replay passes the command again.
[[nodiscard]] std::string options_line(const std::vector<std::string>& options);
// "device \"/dev/ipu0\"" and "sdk \"build/sdk\"".
[[nodiscard]] std::string device_line(std::string_view path);
[[nodiscard]] std::string sdk_line(std::string_view path);
// "config sha256=... size=..." and "bootloader sha256=... size=...".
[[nodiscard]] std::string config_line(const InputDigest& digest);
[[nodiscard]] std::string bootloader_line(const InputDigest& digest);
// "end status=0": the run's outcome, the last line.
[[nodiscard]] std::string end_line(int status);

}  // namespace ipu_recording
