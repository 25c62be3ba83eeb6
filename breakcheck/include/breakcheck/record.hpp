#pragma once
// `--record FILE`: the command's run with every call of its Platform written
// to a recording (docs/recording.md), which breakcheck-replay answers a later
// run from.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "ipu_driver/platform.hpp"

namespace breakcheck {

// run_main() through a recording Platform around `platform`. The recording
// begins with this command's version, the SDK path and the SHA-256 and size
// of CONFIG and of the SDK's bootloader, and ends with the exit status. A
// recording that cannot be created fails the command before anything runs;
// one that could not be written to the end fails it afterwards.
[[nodiscard]] int run_main_recorded(std::span<const std::string> arguments,
                                    ipu_driver::Platform& platform, std::FILE* out,
                                    std::FILE* err, const std::filesystem::path& recording);

// "sha256={hex} size={bytes}" of a file's content, or nothing when it cannot
// be read (the run reports that itself).
[[nodiscard]] std::optional<std::string> describe_input(const std::filesystem::path& path);

}  // namespace breakcheck
