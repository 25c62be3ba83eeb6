// Tests of the bounded whole-file read and of guard_main: every file ends at
// its limit with an error naming the file and the limit, anything but a
// regular file is refused by its kind, and a std::bad_alloc leaving a
// program's body is a report.

#include "support/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "support/out_of_memory.hpp"
#include "support_test/socket_file.hpp"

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

// A regular file that reports no length (as /proc's do) is read in chunks
// until the limit, so a file that grows while it is read ends quickly and
// without a large allocation.
TEST_F(ReadFile, AFileWithoutALengthStopsAtTheLimit) {
  const auto maps = support::read_file("/proc/self/maps", 100);
  ASSERT_FALSE(maps.has_value());
  EXPECT_EQ(maps.error().display(), "/proc/self/maps is longer than the limit of 100 bytes");
  EXPECT_TRUE(support::read_file("/proc/self/maps", support::input_limit).has_value());
}

// Only a regular file is an input: a FIFO with no writer would block the
// read for ever, a device never ends. Each is refused at once by what it is,
// and a link is followed to what it names.
TEST_F(ReadFile, AnythingButARegularFileIsRefusedByItsKind) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path socket_path = dir_ / "socket";
  const int sock = support_test::bind_socket(socket_path);
  ASSERT_GE(sock, 0);
  const fs::path block = dir_ / "block";
  ASSERT_EQ(::mknod(block.c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
  const fs::path to_fifo = dir_ / "to-fifo";
  fs::create_symlink(fifo, to_fifo);

  struct Case {
    fs::path path;
    const char* kind;
    int code;
  };
  // clang-format off
  const Case cases[] = {
      {fifo,        "a FIFO",             EINVAL},
      {to_fifo,     "a FIFO",             EINVAL},
      {socket_path, "a socket",           EINVAL},
      {block,       "a block device",     EINVAL},
      {"/dev/zero", "a character device", EINVAL},
      {"/dev/null", "a character device", EINVAL},
      {dir_,        "a directory",        EISDIR},
  };
  // clang-format on
  for (const Case& c : cases) {
    const auto bytes = support::read_file(c.path, support::input_limit);
    ASSERT_FALSE(bytes.has_value()) << c.path;
    EXPECT_EQ(bytes.error().display(), c.path.string() + " is " + c.kind + ", not a regular file");
    EXPECT_EQ(bytes.error().code(), c.code) << c.path;
  }
  ::close(sock);

  const fs::path file = write("file", 3);
  const fs::path to_file = dir_ / "to-file";
  fs::create_symlink(file, to_file);
  const auto followed = support::read_file(to_file, 3);
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(followed->size(), 3u);
}

TEST_F(ReadFile, OperatingSystemErrorsStayBare) {
  const auto missing = support::read_file(dir_ / "missing", 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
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
