#pragma once
// The probe command as a library, so that tests and breakcheck-sim drive the
// very same run in-process against the simulated card.

#include <cstdio>
#include <expected>
#include <span>
#include <string>

#include "ipu_driver/platform.hpp"
#include "support/error.hpp"

namespace breakcheck {

// One run of `breakcheck CONFIG SDK`. `arguments` excludes the program name;
// only the first two are read. The report line goes to `out`.
[[nodiscard]] std::expected<void, support::AnyError> run(std::span<const std::string> arguments,
                                                         ipu_driver::Platform& platform,
                                                         std::FILE* out);

// run() with the process's conventions: on failure "Error: " and the error's
// report form on `err`; returns the exit status (0 or 1).
[[nodiscard]] int run_main(std::span<const std::string> arguments, ipu_driver::Platform& platform,
                           std::FILE* out, std::FILE* err);

}  // namespace breakcheck
