// Test that a tool run reports its exit status with the exact texts, that a
// program that cannot start is an I/O error, and that standard output goes
// where the caller redirects it.

#include "ipu_toolchain/run.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_sdk.hpp"

namespace {

using ipu_elf::Command;
using ipu_elf::ElfError;
using ipu_elf::exit_status_text;

// Wait statuses as the kernel encodes them.
constexpr int exited(int code) { return code << 8; }
// The signal sits in the low seven bits and 0x80 marks a core dump, so SIGSEGV with a core is 11 +
// 128 = 139. An exit code sits one byte higher: code 2 is 512.
constexpr int killed(int signal, bool core = false) { return signal | (core ? 0x80 : 0); }

TEST(ExitStatusText, NamesCodesAndSignals) {
  EXPECT_EQ(exit_status_text(exited(0)), "exit status: 0");
  EXPECT_EQ(exit_status_text(exited(2)), "exit status: 2");
  EXPECT_EQ(exit_status_text(exited(255)), "exit status: 255");
  EXPECT_EQ(exit_status_text(killed(SIGKILL)), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text(killed(SIGSEGV, true)), "signal: 11 (SIGSEGV) (core dumped)");
  EXPECT_EQ(exit_status_text(killed(SIGABRT, true)), "signal: 6 (SIGABRT) (core dumped)");
  // Real-time signals are printed without a name. The expected text is formatted at run time
  // because SIGRTMIN need not be a compile-time constant.
  EXPECT_EQ(exit_status_text(killed(SIGRTMIN + 1)), fmt::format("signal: {}", SIGRTMIN + 1));
}

// Arguments appended after the script become $0, $1 and so on inside it, which the redirection
// test uses.
Command shell(const std::string& script) {
  return Command{.program = "/bin/sh", .arguments = {"-c", script}};
}

TEST(Run, ReportsHowTheToolEnded) {
  struct Case {
    const char* script;
    const char* name;
    const char* display;  // null for success
  };
  // The program is /bin/sh throughout, so the tool name in each message must come from the second
  // argument of run. The shell signals itself through $$, which makes the signal the status of the
  // direct child.
  const Case cases[] = {
      {"exit 0", "popc", nullptr},
      {"exit 1", "popc", "tool failed: popc exited with exit status: 1"},
      {"exit 2", "popc", "tool failed: popc exited with exit status: 2"},
      {"kill -9 $$", "pop-objdump extract",
       "tool failed: pop-objdump extract exited with signal: 9 (SIGKILL)"},
      {"kill -TERM $$", "pop-objdump metadata",
       "tool failed: pop-objdump metadata exited with signal: 15 (SIGTERM)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const auto ran = ipu_elf::run(shell(c.script), c.name);
    if (c.display == nullptr) {
      EXPECT_TRUE(ran.has_value()) << ran.error().display();
      continue;
    }
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().kind(), ElfError::Kind::Tool);
    EXPECT_EQ(ran.error().display(), c.display);
    EXPECT_EQ(ran.error().source(), nullptr);
  }
}

TEST(Run, ProgramThatCannotStartIsAnIoError) {
  const ipu_elf_tests::FakeSdk dir;
  // The content is a valid script, but write() sets no execute permission, so the start fails with
  // error 13 and not with error 2 for a missing file.
  const std::filesystem::path plain = dir.write("not-executable", "#!/bin/sh\nexit 0\n");
  struct Case {
    std::filesystem::path program;
    const char* display;
  };
  const Case cases[] = {
      {dir.root() / "missing", "I/O error: No such file or directory (os error 2)"},
      {plain, "I/O error: Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program.string());
    const auto ran = ipu_elf::run(Command{.program = c.program, .arguments = {}}, "popc");
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().kind(), ElfError::Kind::Io);
    EXPECT_EQ(ran.error().display(), c.display);
  }
}

TEST(Run, RedirectsStandardOutputIntoTheCallersFile) {
  const ipu_elf_tests::FakeSdk dir;
  const std::filesystem::path out = dir.root() / "out.txt";
  // O_CLOEXEC closes this descriptor in the started program, so the text can reach the file only
  // if run installs it as standard output.
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // printf repeats its format for each argument, so the bars show where each one ends. "two words"
  // staying whole and the empty string giving "||" prove that arguments are passed on without
  // being split or dropped.
  Command command = shell("printf '%s|' \"$0\" \"$@\"; echo");
  command.arguments.insert(command.arguments.end(), {"argv0", "two words", ""});
  command.stdout_fd = fd;
  const auto ran = ipu_elf::run(command, "printer");
  ::close(fd);
  ASSERT_TRUE(ran.has_value()) << ran.error().display();
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "argv0|two words||\n");
}

}  // namespace
