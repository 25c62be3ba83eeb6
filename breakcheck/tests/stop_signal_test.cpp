// The commands as processes, stopped by a real signal while they wait with
// --wait for a card that another process, this test, holds with flock(2):
// breakcheck on the Linux platform with a plain file as its device, and
// breakcheck-sim on a simulated card that the same lock holds. Each must
// end on the signal with the report "Error: stopped by SIGNAL" and the exit
// status 128 + the signal's number, not die of it and not wait on.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "command_runner.hpp"
#include "support/file.hpp"

namespace {

namespace fs = std::filesystem;
using breakcheck_test::build_dir;

std::string text_of(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts `arguments` with standard output and error in the files given.
pid_t spawn(const std::vector<std::string>& arguments, const fs::path& out, const fs::path& err) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(126);
  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// Whether the process's main thread is inside rt_sigtimedwait: the command
// is then in its wait, with the stop signals blocked. Polls for up to a
// minute (the run builds its application first); false when the process
// ended meanwhile or never got there.
bool reaches_signal_wait(pid_t pid) {
  const std::string syscall_file = fmt::format("/proc/{}/syscall", pid);
  const std::string wanted = fmt::format("{} ", SYS_rt_sigtimedwait);
  for (int tries = 0; tries < 60'000; ++tries) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;
    if (text_of(syscall_file).starts_with(wanted)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The exit status of `pid`, or -1 when it did not end normally within a
// minute (it is then killed).
int exit_status(pid_t pid) {
  int status = 0;
  for (int tries = 0; tries < 60'000; ++tries) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

class StopSignal : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / fmt::format("breakcheck-stop-signal.{}", ::getpid());
    fs::create_directories(dir_);
    lock_path_ = dir_ / "ipu0";
    // The other probe: an open file of the device that holds its lock.
    holder_ = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder_, 0);
    ASSERT_EQ(::flock(holder_, LOCK_EX), 0);
    ::setenv("IPU_KERNEL_CACHE", (build_dir() / "breakcheck-stop-signal-cache").c_str(), 1);
  }
  void TearDown() override {
    if (holder_ >= 0) ::close(holder_);
    fs::remove_all(dir_);
  }

  fs::path dir_;
  fs::path lock_path_;
  int holder_ = -1;
  std::string config_ = (build_dir() / "examples" / "c600.ipucfg").string();
  std::string sdk_ = (build_dir() / "sdk").string();
};

TEST_F(StopSignal, ARealSignalEndsTheWaitForAHeldCard) {
  struct Case {
    const char* name;
    std::vector<std::string> command;  // before CONFIG and SDK
    int signal;
    int status;
    std::string err;
  };
  const std::string bin = (build_dir() / "bin").string();
  // clang-format off
  const std::vector<Case> cases{
      {"breakcheck",
       {bin + "/breakcheck", "--device", lock_path_.string(), "--wait", "86400"},
       SIGTERM, 143, "Error: stopped by SIGTERM\n"},
      {"breakcheck-sim",
       {bin + "/breakcheck-sim", "--fault", "locked-by=" + lock_path_.string(), "--wait",
        "86400"},
       SIGTERM, 143, "Error: stopped by SIGTERM\n"},
      {"breakcheck-sim, SIGINT",
       {bin + "/breakcheck-sim", "--fault", "locked-by=" + lock_path_.string(), "--wait",
        "86400"},
       SIGINT, 130, "Error: stopped by SIGINT\n"},
  };
  // clang-format on
  for (const Case& c : cases) {
    std::vector<std::string> arguments = c.command;
    arguments.push_back(config_);
    arguments.push_back(sdk_);
    const fs::path out = dir_ / "out";
    const fs::path err = dir_ / "err";
    const pid_t pid = spawn(arguments, out, err);
    ASSERT_GT(pid, 0) << c.name;
    const bool waiting = reaches_signal_wait(pid);
    if (waiting) {
      EXPECT_EQ(::kill(pid, c.signal), 0) << c.name;
    }
    const int status = exit_status(pid);
    ASSERT_TRUE(waiting) << c.name << ": never waited; status " << status << ", " << text_of(err);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(text_of(err), c.err) << c.name;
    EXPECT_EQ(text_of(out), "") << c.name;
    // The holder's file is as it was.
    EXPECT_EQ(fs::file_size(lock_path_), 0u) << c.name;
  }
}

}  // namespace
