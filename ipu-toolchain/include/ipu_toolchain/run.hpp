#pragma once
// Running one SDK tool: a program with its argument vector, standard input
// and standard error inherited, standard output optionally sent to a file the
// caller opened. The tools' diagnostics reach the user on the inherited
// standard error; nothing they print is captured or parsed.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ipu_elf/error.hpp"

namespace ipu_elf {

struct Command {
  std::filesystem::path program;       // run as given, never searched for in PATH
  std::vector<std::string> arguments;  // after argv[0], which is the program path
  int stdout_fd = -1;                  // borrowed descriptor for standard output; -1 inherits ours
  // A borrowed descriptor of a directory the tool inherits under the same
  // number, so that its arguments can name files there as
  // /proc/self/fd/N/NAME, a path nobody else can redirect; -1 for none.
  int directory_fd = -1;
};

// Starts the command and waits for it. Io when it cannot be started; Tool
// "{name} exited with {status}" when it ends other than with status 0.
[[nodiscard]] std::expected<void, ElfError> run(const Command& command, std::string_view name);

// The text of a wait status: "exit status: 2", "signal: 9 (SIGKILL)",
// "signal: 6 (SIGABRT) (core dumped)".
[[nodiscard]] std::string exit_status_text(int wait_status);

}  // namespace ipu_elf
