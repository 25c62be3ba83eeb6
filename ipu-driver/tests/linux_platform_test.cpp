// LinuxPlatform against the real system, where it can be tried safely.

#include <gtest/gtest.h>
#include <signal.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ipu_driver/device.hpp"
#include "ipu_driver/exchange_buffer.hpp"
#include "ipu_driver/host_buffer.hpp"
#include "ipu_driver/platform.hpp"

namespace {

using ipu_driver::linux_platform;

// Runs the real Linux platform and the code built on it against files, locks, memory mappings,
// signal masks and the clock of the machine at hand. No IPU is needed: device opening is tried
// only on a missing file and on /dev/null, and the file tests work in a scratch directory that is
// removed afterwards. Errors are checked down to errno, since callers receive it through the
// error's text and source.
TEST(LinuxPlatform, AMissingDeviceFileIsReportedWithTheSystemMessage) {
  if (std::filesystem::exists("/dev/ipu0")) GTEST_SKIP() << "this machine has /dev/ipu0";
  auto device = ipu_driver::Device::open(linux_platform(), "/dev/ipu0");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().display(),
            std::string("open IPU device: ") + std::strerror(ENOENT) + " (os error 2)");
  ASSERT_NE(device.error().io_source(), nullptr);
  EXPECT_EQ(device.error().io_source()->code(), ENOENT);
}

TEST(LinuxPlatform, AFileThatIsNoDeviceFailsToAttach) {
  // /dev/null opens and maps, but the attach request is not its ioctl.
  auto device = ipu_driver::Device::open(linux_platform(), "/dev/null");
  ASSERT_FALSE(device);
  const std::string text = device.error().display();
  // Another test on this machine may hold /dev/null's lock for a moment.
  EXPECT_TRUE(text.starts_with("map configuration BAR: ") || text.starts_with("attach IPU: ") ||
              text == "device /dev/null is held by another probe")
      << text;
}

// A scratch directory, removed with everything in it.
struct ScratchDirectory {
  ScratchDirectory() {
    // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated
    // string that ends in them.
    std::string name = (std::filesystem::temp_directory_path() / "linux-platform-XXXXXX").string();
    path = ::mkdtemp(name.data());
  }
  ~ScratchDirectory() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

TEST(LinuxPlatform, TheLockExcludesEveryOtherOpenFileOfTheDeviceUntilClosed) {
  ScratchDirectory dir;
  const std::string file = (dir.path / "ipu0").string();
  std::FILE* created = std::fopen(file.c_str(), "w");
  ASSERT_NE(created, nullptr);
  std::fclose(created);
  auto& platform = linux_platform();
  // Two separate opens give two open file descriptions, which is what the lock tells apart. A
  // duplicated descriptor would share the first one's lock and show no conflict.
  const int first = platform.open(file.c_str(), O_RDWR | O_CLOEXEC);
  const int second = platform.open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_EQ(platform.lock_exclusive(first), 0);
  EXPECT_EQ(platform.lock_exclusive(first), 0);  // already its own
  errno = 0;
  EXPECT_EQ(platform.lock_exclusive(second), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  // The same from another thread: the lock belongs to the open file.
  int from_thread = 0;
  // Joining at once makes the thread's result visible before it is read below.
  std::thread([&] { from_thread = platform.lock_exclusive(second); }).join();
  EXPECT_EQ(from_thread, -1);
  // Closing the only descriptor of the first open file releases its lock, so the next attempt on
  // the second one succeeds.
  ASSERT_EQ(platform.close(first), 0);
  EXPECT_EQ(platform.lock_exclusive(second), 0);
  EXPECT_EQ(platform.close(second), 0);
}

TEST(LinuxPlatform, DeviceFilesAreListedInNumericOrder) {
  ScratchDirectory dir;
  // Created out of order, with names that must be left out: a leading zero, no number, a trailing
  // letter, a letter in place of the number and another prefix. Sorting by text would put ipu10
  // before ipu2.
  for (const char* name : {"ipu10", "ipu2", "ipu0", "ipu01", "ipu", "ipu3a", "ipux", "hd0"}) {
    std::FILE* f = std::fopen((dir.path / name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  // The name fits but it is a directory, so it must not be listed.
  std::filesystem::create_directory(dir.path / "ipu5");
  // The old entry must be gone afterwards, as the listing replaces the vector's content and does
  // not append to it.
  std::vector<std::string> paths{"stale"};
  ASSERT_EQ(ipu_driver::list_device_files(dir.path.string(), paths), 0);
  const std::string d = dir.path.string();
  EXPECT_EQ(paths, (std::vector<std::string>{d + "/ipu0", d + "/ipu2", d + "/ipu10"}));

  errno = 0;
  EXPECT_EQ(ipu_driver::list_device_files((dir.path / "missing").string(), paths), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(LinuxPlatform, HostBuffersAreZeroAndWritable) {
  // 12293 bytes is no whole number of pages. The buffer must report that exact size, not a rounded
  // one.
  auto buffer = ipu_driver::HostBuffer::create(linux_platform(), 3 * 4096 + 5);
  ASSERT_TRUE(buffer);
  auto bytes = buffer->bytes_mut();
  ASSERT_EQ(bytes.size(), 3u * 4096 + 5);
  for (std::uint8_t b : bytes) ASSERT_EQ(b, 0);
  bytes.back() = 0x5A;
  EXPECT_EQ(buffer->data()[bytes.size() - 1], 0x5A);

  // mmap refuses a length of zero, and the refusal must come back as an error, not as an empty
  // buffer.
  auto empty = ipu_driver::HostBuffer::create(linux_platform(), 0);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().display().starts_with("allocate pinned host buffer: "));
}

TEST(LinuxPlatform, BlockingSignalsChangesOnlyTheCallingThread) {
  // Run in a thread of its own so the test process keeps its signals.
  bool blocked = false;
  bool ok = false;
  std::thread worker([&] {
    ok = ipu_driver::block_device_interrupt_signals(linux_platform()).has_value();
    sigset_t current;
    // With a null new set the call only reads the current mask, and its first argument has no
    // effect.
    pthread_sigmask(SIG_SETMASK, nullptr, &current);
    blocked = sigismember(&current, SIGINT) == 1 && sigismember(&current, SIGUSR1) == 1;
  });
  worker.join();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(blocked);
  sigset_t mine;
  pthread_sigmask(SIG_SETMASK, nullptr, &mine);
  // The main thread's mask is unchanged only if the worker altered its own. This relies on the
  // test process having started with SIGUSR1 unblocked.
  EXPECT_EQ(sigismember(&mine, SIGUSR1), 0);
}

TEST(LinuxPlatform, TheClockAdvancesAndSleepsWait) {
  auto& platform = linux_platform();
  const auto before = platform.now();
  errno = EBADF;
  EXPECT_EQ(platform.sleep_for(std::chrono::microseconds(200)), 0);
  EXPECT_GE(platform.now() - before, std::chrono::microseconds(200));
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(platform.stop_signal(), 0);
}

// What a child process reports back through its exit status.
enum ChildResult : int {
  child_ok = 0,
  child_interrupted_early = 10,  // a handled signal cut a sleep short
  child_no_stop = 11,            // the sleep did not return SIGTERM
  child_other_thread = 12,       // the other thread's sleep did not return it
  child_not_remembered = 13,     // a later sleep or stop_signal() forgot it
  child_errno = 14,              // the sleep changed errno
};

void count_usr1(int) {}

// The child: SIGTERM blocked in every thread, as after the block before the
// device is opened. A handled SIGUSR1 from another thread does not shorten
// a sleep; then two threads sleep for an hour until the parent's SIGTERM
// ends both, and the stop request stays.
[[noreturn]] void sleep_until_stopped(int ready_fd) {
  auto& platform = linux_platform();
  struct sigaction action {};
  action.sa_handler = count_usr1;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGUSR1, &action, nullptr);
  // A handler for SIGTERM, as the commands install one to remove their
  // temporary files: the kernel then wakes only the thread it hands the
  // signal to.
  ::sigaction(SIGTERM, &action, nullptr);
  const sigset_t stops = ipu_driver::stop_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  const pthread_t self = ::pthread_self();
  std::thread interrupter([&] {
    timespec pause{0, 20'000'000};
    ::nanosleep(&pause, nullptr);
    ::pthread_kill(self, SIGUSR1);
  });
  const auto before = platform.now();
  const int slept = platform.sleep_for(std::chrono::milliseconds(100));
  interrupter.join();
  if (slept != 0 || platform.now() - before < std::chrono::milliseconds(100)) {
    ::_exit(child_interrupted_early);
  }

  // Both threads sleep for an hour: whichever the signal goes to, the other
  // must wake as well, not at its next sleep.
  int other = 0;
  std::thread sleeper([&] { other = platform.sleep_for(std::chrono::hours(1)); });
  const char ready = 'r';
  if (::write(ready_fd, &ready, 1) != 1) ::_exit(child_no_stop);
  errno = EBADF;
  const int stop = platform.sleep_for(std::chrono::hours(1));
  const int error = errno;
  sleeper.join();
  if (stop != SIGTERM) ::_exit(child_no_stop);
  if (other != SIGTERM) ::_exit(child_other_thread);
  if (error != EBADF) ::_exit(child_errno);
  if (platform.sleep_for(std::chrono::hours(1)) != SIGTERM || platform.stop_signal() != SIGTERM) {
    ::_exit(child_not_remembered);
  }
  ::_exit(child_ok);
}

// Whether every thread of `pid` waits in rt_sigtimedwait (128 on x86-64),
// as /proc shows each thread's system call.
bool every_thread_in_sigtimedwait(pid_t pid, std::size_t threads) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ignored;
  std::size_t waiting = 0;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) {
    std::FILE* file = std::fopen((task.path() / "syscall").c_str(), "r");
    if (file == nullptr) return false;
    char word[16] = {};
    const bool read = std::fscanf(file, "%15s", word) == 1;
    std::fclose(file);
    if (!read || std::string(word) != "128") return false;
    ++waiting;
  }
  return waiting == threads;
}

// A real SIGTERM from another process ends the sleeps of every thread. The
// stop request is the process's for good, so the test runs in a child.
TEST(LinuxPlatform, ASleepEndsWithARealStopSignalInEveryThread) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    sleep_until_stopped(pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  char ready = 0;
  ASSERT_EQ(::read(pipe_fds[0], &ready, 1), 1);
  ::close(pipe_fds[0]);
  // Both threads asleep before the signal: it then reaches one of them.
  for (int tries = 0; tries < 10'000 && !every_thread_in_sigtimedwait(child, 2); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(::kill(child, SIGTERM), 0);
  // A sleep that ignored the signal would last its hour: after a minute
  // the child is ended and the test fails instead of hanging.
  int status = 0;
  pid_t waited = 0;
  for (int tries = 0; tries < 60'000 && waited == 0; ++tries) {
    waited = ::waitpid(child, &status, WNOHANG);
    if (waited == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (waited == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the child still slept a minute after SIGTERM";
  }
  ASSERT_EQ(waited, child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), child_ok);
}

}  // namespace
