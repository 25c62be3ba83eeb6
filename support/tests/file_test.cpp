// Tests of the bounded whole-file read and of guard_main: every file ends at
// its limit with an error naming the file and the limit, whatever kind of
// file it is, and a std::bad_alloc leaving a program's body is a report.

#include "support/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/out_of_memory.hpp"

namespace {

namespace fs = std::filesystem;

class ReadFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("support_file_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, std::size_t length) const {
    const fs::path path = dir_ / name;
    const std::vector<std::uint8_t> bytes(length, 0x5a);
    EXPECT_TRUE(support::write_file(path, bytes).has_value());
    return path;
  }

  fs::path dir_;
};

TEST_F(ReadFile, AFileUpToItsLimitIsReadWhole) {
  for (const std::size_t length :
       {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{200000}}) {
    const fs::path path = write("f" + std::to_string(length), length);
    const auto bytes = support::read_file(path, length);
    ASSERT_TRUE(bytes.has_value()) << length;
    EXPECT_EQ(bytes->size(), length);
  }
}

TEST_F(ReadFile, OneBytePastTheLimitNamesTheFileAndTheLimit) {
  const fs::path path = write("big", 200001);
  const auto bytes = support::read_file(path, 200000);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().code(), EFBIG);
  EXPECT_EQ(bytes.error().display(), path.string() + " is longer than the limit of 200000 bytes");
}

// Devices and pipes report no length: they are read until the limit, in
// chunks, so an endless one ends quickly and without a large allocation.
TEST_F(ReadFile, EndlessAndUnsizedFilesStopAtTheLimit) {
  const auto zero = support::read_file("/dev/zero", support::input_limit);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().display(), "/dev/zero is longer than the limit of 67108864 bytes");

  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    const std::vector<char> block(1000, 'x');
    // Stops when the reader closes its end after the limit (EPIPE).
    for (int i = 0; i < 100 && ::write(fd, block.data(), block.size()) > 0; ++i) {
    }
    ::close(fd);
  });
  ::signal(SIGPIPE, SIG_IGN);
  const auto piped = support::read_file(fifo, 5000);
  writer.join();
  ASSERT_FALSE(piped.has_value());
  EXPECT_EQ(piped.error().display(), fifo.string() + " is longer than the limit of 5000 bytes");
}

TEST_F(ReadFile, OperatingSystemErrorsStayBare) {
  const auto missing = support::read_file(dir_ / "missing", 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
  const auto directory = support::read_file(dir_, 10);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().display(), "Is a directory (os error 21)");
}

TEST(GuardMain, PassesTheBodysStatusThrough) {
  EXPECT_EQ(support::guard_main([] { return 0; }), 0);
  EXPECT_EQ(support::guard_main([] { return 3; }), 3);
}

void* volatile escaped_allocation = nullptr;

TEST(GuardMain, AnEscapingBadAllocIsAnErrorReportAndStatusOne) {
  EXPECT_EXIT(std::exit(support::guard_main([]() -> int { throw std::bad_alloc(); })),
              ::testing::ExitedWithCode(1), "^Error: out of memory\n$");
#if !defined(__SANITIZE_ADDRESS__)
  // A real exhaustion: an allocation no machine satisfies (AddressSanitizer
  // reports such a request itself instead of failing it).
  // The pointer escapes into a volatile, so that no compiler may elide the
  // allocation as unused (clang does, for a vector that is never read).
  EXPECT_EXIT(std::exit(support::guard_main([] {
                escaped_allocation = ::operator new(std::size_t{1} << 62);
                return 0;
              })),
              ::testing::ExitedWithCode(1), "^Error: out of memory\n$");
#endif
}

}  // namespace
