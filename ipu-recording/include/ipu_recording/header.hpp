#pragma once
// How a recording (breakcheck --record) describes the run's inputs, so that
// breakcheck-replay can refuse a CONFIG or a bootloader that is not the
// recorded run's.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace ipu_recording {

// "sha256={64 hex digits} size={bytes}".
[[nodiscard]] std::string describe_bytes(std::span<const std::uint8_t> bytes);
// The same of a file's content, or nothing when it cannot be read.
[[nodiscard]] std::optional<std::string> describe_input(const std::filesystem::path& path);

}  // namespace ipu_recording
