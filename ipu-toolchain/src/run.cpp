#include "ipu_toolchain/run.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace ipu_elf {

namespace {

// posix_spawn file actions, released on every path.
class FileActions {
 public:
  FileActions() : ready_(posix_spawn_file_actions_init(&actions_) == 0) {}
  ~FileActions() {
    if (ready_) posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ready_;
};

}  // namespace

std::string exit_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int signal = WTERMSIG(wait_status);
    std::string text = fmt::format("signal: {}", signal);
    // Real-time signals have no abbreviation and are shown by number alone.
    if (const char* name = sigabbrev_np(signal); name != nullptr) {
      text += fmt::format(" (SIG{})", name);
    }
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognised wait status: {}", wait_status);
}

std::expected<void, ElfError> run(const Command& command, std::string_view name) {
  std::vector<std::string> strings;
  strings.reserve(command.arguments.size() + 1);
  strings.push_back(command.program.string());
  strings.insert(strings.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  argv.reserve(strings.size() + 1);
  for (std::string& text : strings) argv.push_back(text.data());
  argv.push_back(nullptr);

  FileActions actions;
  if (!actions.ready()) return std::unexpected(ElfError(support::IoError(ENOMEM)));
  if (command.stdout_fd >= 0) {
    // dup2 clears close-on-exec on the copy, so the tool writes into the
    // caller's file even though the caller's descriptor is O_CLOEXEC.
    if (const int code =
            posix_spawn_file_actions_adddup2(actions.get(), command.stdout_fd, STDOUT_FILENO);
        code != 0) {
      return std::unexpected(ElfError(support::IoError(code)));
    }
  }

  if (command.directory_fd >= 0) {
    // A dup2 onto the same number clears close-on-exec in the child alone.
    if (const int code = posix_spawn_file_actions_adddup2(actions.get(), command.directory_fd,
                                                          command.directory_fd);
        code != 0) {
      return std::unexpected(ElfError(support::IoError(code)));
    }
  }

  pid_t pid = 0;
  // posix_spawn returns the error of a failed exec (missing program, no
  // permission) instead of setting errno.
  if (const int code =
          posix_spawn(&pid, strings.front().c_str(), actions.get(), nullptr, argv.data(), environ);
      code != 0) {
    return std::unexpected(
        ElfError(support::IoError(code).about(name, strings.front())));
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(ElfError(support::IoError::last()));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected(
      ElfError::tool(fmt::format("{} exited with {}", name, exit_status_text(status))));
}

}  // namespace ipu_elf
