#pragma once
// Whole-file reads and writes with errors as values.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "support/error.hpp"

namespace support {

// The whole content of a file; the bare operating-system error on failure.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, IoError> read_file(
    const std::filesystem::path& path);

// Creates or truncates a file and writes all of `bytes` to it.
[[nodiscard]] std::expected<void, IoError> write_file(const std::filesystem::path& path,
                                                      std::span<const std::uint8_t> bytes);

}  // namespace support
