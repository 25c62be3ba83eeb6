#pragma once
// Whole-file reads and writes with errors as values.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "support/error.hpp"

namespace support {

// The bound for the files the kernel toolchain and the tools read (sources,
// objects, containers, images): far beyond any real input, and small enough
// that an endless or huge file ends in an error instead of exhausting memory.
inline constexpr std::uint64_t input_limit = std::uint64_t{64} << 20;

// The whole content of a file of at most `limit` bytes; the bare
// operating-system error on failure, IoError::too_large past the limit. The
// file is read in chunks until its end, so a device that never ends
// (/dev/zero) stops at the limit and nothing beyond it is allocated.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, IoError> read_file(
    const std::filesystem::path& path, std::uint64_t limit);

// Creates or truncates a file and writes all of `bytes` to it.
[[nodiscard]] std::expected<void, IoError> write_file(const std::filesystem::path& path,
                                                      std::span<const std::uint8_t> bytes);

}  // namespace support
