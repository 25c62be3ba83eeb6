#pragma once
// The probe command as a library, so that tests and breakcheck-sim drive the
// very same run in-process against the simulated card.

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "breakcheck/options.hpp"
#include "breakcheck/result.hpp"
#include "ipu_driver/platform.hpp"

namespace breakcheck {

// The tool's version, as the build's project() sets it.
[[nodiscard]] std::string_view version();

// The run `options` describe (CONFIG and SDK present), on the devices that
// `platform` serves. Prints nothing: the readers present the result.
[[nodiscard]] RunResult run(const Options& options, ipu_driver::Platform& platform);

// `breakcheck [OPTIONS] CONFIG SDK` with the process's conventions:
// `arguments` excludes the program name; the report goes to `out`, errors
// ("Error: " and the error's report form) to `err`. Returns the exit status
// (0 when every card passed, 128 + the signal's number when a stop signal
// ended the run, 1 otherwise).
[[nodiscard]] int run_main(std::span<const std::string> arguments, ipu_driver::Platform& platform,
                           std::FILE* out, std::FILE* err);

}  // namespace breakcheck
