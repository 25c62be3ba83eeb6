// Tests of the one writer: what is at the target decides what happens to
// it, a link or another user's file there is replaced and never written
// through, nothing waits on a FIFO, and a write that fails leaves the target
// as it was and no temporary file behind. And of the standard streams'
// writes: a failure is an error that names the stream, never an abort.

#include "support/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/file.hpp"
#include "support/stream.hpp"
#include "support_test/other_user.hpp"
#include "support_test/socket_file.hpp"

namespace {

namespace fs = std::filesystem;
using support_test::as_other_user;
using support_test::other_user;

std::string text_of(const fs::path& path) {
  const auto bytes = support::read_file(path, support::input_limit);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<unreadable>");
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class Output : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("support_output_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The names in the directory, the temporary files included.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  fs::path victim(const std::string& name) const {
    const fs::path path = dir_ / name;
    EXPECT_TRUE(support::write_file(path, bytes_of("root's own\n")));
    return path;
  }

  fs::path dir_;
};

TEST_F(Output, ANewFileHoldsTheBytesAndNoTemporaryStays) {
  const fs::path target = dir_ / "out.txt";
  ASSERT_TRUE(support::write_file(target, bytes_of("first\n")));
  EXPECT_EQ(text_of(target), "first\n");
  ASSERT_TRUE(support::write_file(target, bytes_of("second\n")));
  EXPECT_EQ(text_of(target), "second\n");
  EXPECT_EQ(names(), std::vector<std::string>{"out.txt"});
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::others_write, fs::perms::none);
}

TEST_F(Output, ALinkAtTheTargetIsReplacedAndWhatItNamesIsUntouched) {
  const fs::path kept = victim("kept");
  for (const fs::path& link_target : {kept, dir_ / "missing", fs::path("/dev/null")}) {
    const fs::path target = dir_ / "out";
    fs::remove(target);
    fs::create_symlink(link_target, target);
    ASSERT_TRUE(support::write_file(target, bytes_of("new\n"))) << link_target;
    EXPECT_FALSE(fs::is_symlink(target)) << link_target;
    EXPECT_EQ(text_of(target), "new\n");
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
  }
  EXPECT_EQ(text_of(kept), "root's own\n");
}

// The attack: another user, in a sticky world-writable directory such as
// /tmp, plants a link to a file of root's, or a file of their own, where
// root is going to write.
TEST_F(Output, WhatAnotherUserPlantedInAStickyDirectoryIsReplacedNotWrittenThrough) {
  const fs::path kept = victim("kept");
  const fs::path shared = dir_ / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const fs::path link = shared / "link.out";
  const fs::path file = shared / "file.out";
  const fs::path keep = shared / "file.keep";
  ASSERT_EQ(as_other_user([&] {
              if (::symlink(kept.c_str(), link.c_str()) != 0) return 1;
              const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
              if (fd < 0 || ::write(fd, "planted\n", 8) != 8 || ::fchmod(fd, 0666) != 0) return 2;
              ::close(fd);
              // A second name of the same file, to see whether it is written.
              return ::link(file.c_str(), keep.c_str()) == 0 ? 0 : 3;
            }),
            0);

  ASSERT_TRUE(support::write_file(link, bytes_of("root's report\n")));
  ASSERT_TRUE(support::write_file(file, bytes_of("root's report\n")));

  EXPECT_EQ(text_of(kept), "root's own\n");
  EXPECT_EQ(text_of(keep), "planted\n");
  for (const fs::path& target : {link, file}) {
    struct stat info {};
    ASSERT_EQ(::lstat(target.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << target;
    EXPECT_EQ(info.st_uid, 0u) << target;
    EXPECT_EQ(info.st_nlink, 1u) << target;
    EXPECT_EQ(text_of(target), "root's report\n");
  }
}

// Nothing waits for a FIFO's reader, and nothing is written into a socket,
// a block device or a directory: each is refused by what it is.
TEST_F(Output, OtherKindsOfFileAtTheTargetAreRefusedAtOnce) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  const fs::path socket_path = dir_ / "socket";
  const int sock = support_test::bind_socket(socket_path);
  ASSERT_GE(sock, 0);
  const fs::path block = dir_ / "block";
  ASSERT_EQ(::mknod(block.c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
  const fs::path directory = dir_ / "directory";
  fs::create_directories(directory);

  struct Case {
    fs::path target;
    const char* kind;
  };
  for (const Case& c :
       {Case{fifo, "a FIFO"}, Case{socket_path, "a socket"}, Case{block, "a block device"},
        Case{directory, "a directory"}, Case{dir_ / "directory/", "a directory"}}) {
    const auto written = support::write_file(c.target, bytes_of("x"));
    ASSERT_FALSE(written) << c.target;
    EXPECT_EQ(written.error().display(),
              c.target.string() + " is " + c.kind + ", not a regular file");
  }
  ::close(sock);
  struct stat info {};
  ASSERT_EQ(::lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  EXPECT_EQ(names(), (std::vector<std::string>{"block", "directory", "fifo", "socket"}));
}

// A character device is not a file to replace: it is written as it is, and
// a device that takes nothing is the write's error.
TEST_F(Output, ACharacterDeviceIsWrittenDirectly) {
  auto null = support::OutputFile::create("/dev/null");
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->replaces_target());
  EXPECT_TRUE(null->write(std::string_view("nothing\n")));
  EXPECT_TRUE(null->commit());
  EXPECT_TRUE(fs::is_character_file("/dev/null"));

  auto full = support::OutputFile::create("/dev/full");
  ASSERT_TRUE(full);
  const auto written = full->write(std::string_view("x"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "No space left on device (os error 28)");
}

// /dev/stdout and its kind are links into /proc: they name the process's
// own descriptor, which is written, and the links stay.
TEST_F(Output, AStreamNameIsTheProcesssOwnDescriptor) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  for (const std::string& name : {"/dev/fd/" + std::to_string(pipe_ends[1]),
                                  "/proc/self/fd/" + std::to_string(pipe_ends[1])}) {
    auto stream = support::OutputFile::create(name);
    ASSERT_TRUE(stream) << name;
    EXPECT_FALSE(stream->replaces_target());
    ASSERT_TRUE(stream->write(std::string_view("line\n")));
    ASSERT_TRUE(stream->commit());
    char got[6] = {};
    ASSERT_EQ(::read(pipe_ends[0], got, 5), 5);
    EXPECT_EQ(std::string(got), "line\n") << name;
  }
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  EXPECT_TRUE(fs::is_symlink("/dev/stdout"));
}

TEST_F(Output, WithoutACommitTheTargetStaysAsItWasAndTheTemporaryGoes) {
  const fs::path target = victim("out");
  {
    auto output = support::OutputFile::create(target);
    ASSERT_TRUE(output);
    ASSERT_TRUE(output->write(std::string_view("half a new")));
    EXPECT_EQ(names().size(), 2u);
    const std::string temporary = names().front();
    EXPECT_TRUE(temporary.starts_with(".out.")) << temporary;
    EXPECT_EQ(temporary.size(), std::string(".out.").size() + 6);
    // Moved, it is still one file, removed once.
    support::OutputFile moved = std::move(*output);
  }
  EXPECT_EQ(names(), std::vector<std::string>{"out"});
  EXPECT_EQ(text_of(target), "root's own\n");
  // A directory that is not there is the operating system's error.
  const auto missing = support::OutputFile::create(dir_ / "nowhere" / "out");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
}

TEST_F(Output, TheExactModeIsTheFilesWhateverTheUmask) {
  const mode_t old = ::umask(077);
  auto plain = support::OutputFile::create(dir_ / "plain");
  auto exact = support::OutputFile::create(dir_ / "exact", {.mode = 0644, .exact_mode = true});
  ::umask(old);
  ASSERT_TRUE(plain && exact);
  ASSERT_TRUE(plain->commit() && exact->commit());
  EXPECT_EQ(fs::status(dir_ / "plain").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir_ / "exact").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

// A run stopped by SIGTERM (or SIGINT, SIGHUP) before its commit takes its
// temporary files with it and still ends by the signal.
TEST_F(Output, AStopSignalRemovesTheTemporaryFilesAndStillEndsTheProcess) {
  const fs::path target = victim("out");
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    const pid_t child = ::fork();
    if (child == 0) {
      (void)std::signal(signal, SIG_DFL);
      support::remove_temporaries_on_stop_signals();
      auto output = support::OutputFile::create(target);
      if (!output || !output->write(std::string_view("half"))) std::_Exit(10);
      ::raise(signal);
      std::_Exit(11);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << signal << " " << status;
    EXPECT_EQ(names(), std::vector<std::string>{"out"}) << signal;
  }
  EXPECT_EQ(text_of(target), "root's own\n");
}

TEST_F(Output, AnOutputDirectoryIsMadeOrTakenButNeverALink) {
  const fs::path made = dir_ / "a" / "b";
  ASSERT_TRUE(support::make_output_directory(made));
  EXPECT_TRUE(fs::is_directory(made));
  ASSERT_TRUE(support::make_output_directory(made));
  fs::create_directory_symlink(made, dir_ / "link");
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  struct Case {
    fs::path path;
    std::string message;
  };
  for (const Case& c :
       {Case{dir_ / "link", (dir_ / "link").string() + " is a symbolic link, not a directory"},
        Case{dir_ / "link/", (dir_ / "link/").string() + " is a symbolic link, not a directory"},
        Case{fifo, fifo.string() + " is a FIFO, not a directory"}}) {
    const auto refused = support::make_output_directory(c.path);
    ASSERT_FALSE(refused) << c.path;
    EXPECT_EQ(refused.error().display(), c.message);
  }
}

// A standard stream that cannot take what is written: a full disk, a
// closed descriptor. The write does not throw or abort; finish names the
// stream and gives the first reason, however much was written.
TEST(Stream, AFailedWriteIsTheStreamsErrorAtItsFinish) {
  struct Case {
    const char* description;
    std::FILE* stream;
    std::string cause;
  };
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  // A stream whose descriptor is closed under it, as a closed standard
  // output is: EBADF.
  std::FILE* closed = ::fdopen(::dup(pipe_ends[1]), "w");
  ASSERT_NE(closed, nullptr);
  ::close(::fileno(closed));
  const std::string big(100000, 'x');
  for (const Case& c : {Case{"full", full, "No space left on device (os error 28)"},
                        Case{"closed", closed, "Bad file descriptor (os error 9)"}}) {
    for (const bool large : {false, true}) {
      support::put(c.stream, "a line\n");
      if (large) support::print(c.stream, "{}\n", big);
      support::flush(c.stream);
      support::put(c.stream, "another\n");
      const auto finished = support::finish(c.stream, "standard output");
      ASSERT_FALSE(finished) << c.description;
      EXPECT_EQ(support::report(finished.error()),
                "write standard output\n\nCaused by:\n    " + c.cause)
          << c.description << large;
    }
  }
  std::fclose(full);
  std::fclose(closed);  // EBADF again, as expected
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);

  std::FILE* fine = std::tmpfile();
  support::print(fine, "{} {}\n", "all", big);
  EXPECT_TRUE(support::finish(fine, "standard output"));
  std::fclose(fine);
}

// A process started without a standard output: what it opens next does not
// become its standard output, and a write there fails.
TEST(Stream, AClosedStandardDescriptorIsHeldAndWritesToItFail) {
  EXPECT_EXIT(
      {
        ::close(STDOUT_FILENO);
        support::hold_standard_descriptors();
        const int next = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (next == STDOUT_FILENO) std::_Exit(10);
        support::put(stdout, "report\n");
        const auto finished = support::finish(stdout, "standard output");
        if (finished || support::chain(finished.error()) !=
                            "write standard output: Bad file descriptor (os error 9)") {
          std::_Exit(11);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
