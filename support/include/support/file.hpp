#pragma once
// Whole-file reads and writes with errors as values.
//
// Inputs are opened without waiting and taken only when they are regular
// files: a FIFO with no writer would block the run, and a device never ends.
// Outputs go through OutputFile (support/output_file.hpp): a temporary file
// beside the target, renamed over it, so that a link or a file another user
// put there is replaced, never followed or written into.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "support/descriptor.hpp"
#include "support/error.hpp"

namespace support {

// The bound for the files the kernel toolchain and the tools read (sources,
// objects, containers, images): far beyond any real input, and small enough
// that an endless or huge file ends in an error instead of exhausting memory.
inline constexpr std::uint64_t input_limit = std::uint64_t{64} << 20;

// What the file type bits of `mode` name, as a refusal says it: "a FIFO",
// "a directory", "a character device", "a block device", "a socket", "a
// symbolic link", "a regular file".
[[nodiscard]] std::string_view kind_of(mode_t mode);

// Opens `path` for reading, links followed, close-on-exec, and without
// waiting for a FIFO's writer or a device. Anything but a regular file is
// refused with IoError::wrong_kind ("PATH is a FIFO, not a regular file");
// a failing open is the bare operating-system error.
[[nodiscard]] std::expected<Descriptor, IoError> open_input(const std::filesystem::path& path);

// The whole content of a regular file of at most `limit` bytes, opened with
// open_input; IoError::too_large past the limit. The file is read in chunks
// until its end, so a file that grows while it is read (or reports no
// length, as /proc's do) stops at the limit and nothing beyond it is
// allocated.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, IoError> read_file(
    const std::filesystem::path& path, std::uint64_t limit);

// Writes all of `bytes` to `path` through an OutputFile with its defaults:
// the old file, or a link there, is replaced whole, or left as it was on
// failure.
[[nodiscard]] std::expected<void, IoError> write_file(const std::filesystem::path& path,
                                                      std::span<const std::uint8_t> bytes);

// A directory the outputs go into: made with its parents when missing, taken
// when it is one, refused when a symbolic link ("PATH is a symbolic link,
// not a directory") or another kind of file is there, so that files meant
// for it never land where a link planted there points.
[[nodiscard]] std::expected<void, IoError> make_output_directory(const std::filesystem::path& path);

}  // namespace support
