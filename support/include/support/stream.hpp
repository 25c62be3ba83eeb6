#pragma once
// Writing to standard output and standard error without losing a failure.
// fmt::print throws when a write fails, which ends the process in an abort,
// and a write held in stdio's buffer fails only at the flush, which nobody
// looks at: a report sent to a full disk or a closed descriptor would be lost
// with exit status 0. Here a write never throws, the first failure of each
// stream is kept, and finish() says it ("write standard output", with the
// system's reason as its cause).

#include <cstdio>
#include <expected>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "support/error.hpp"

namespace support {

// Writes `text` to `stream`; a failure is kept for finish().
void put(std::FILE* stream, std::string_view text) noexcept;

// Flushes `stream` now (a report line before its card's error); a failure
// is kept for finish().
void flush(std::FILE* stream) noexcept;

template <typename... Args>
void print(std::FILE* stream, fmt::format_string<Args...> format, Args&&... args) {
  put(stream, fmt::format(format, std::forward<Args>(args)...));
}

// Flushes `stream`. A write to it that failed, now or earlier, is the error
// "write {name}" with the operating system's reason as its cause.
[[nodiscard]] std::expected<void, AnyError> finish(std::FILE* stream, std::string_view name);

// A standard descriptor (0, 1, 2) the process was started without is taken
// by /dev/null opened for reading only, so that no file the run opens later
// gets its number (the report would go into it), and a write to a closed
// standard output still fails (EBADF) instead of vanishing. Every main calls
// it first.
void hold_standard_descriptors() noexcept;

}  // namespace support
