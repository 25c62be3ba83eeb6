// The recording Platform over the scripted fake: what each call looks like in
// the recording, how a poll folds, that the driver's errors still report the
// wrapped call's errno, and that a recording that cannot be written says so.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_platform.hpp"
#include "ipu_driver/device.hpp"
#include "ipu_driver/exchange_buffer.hpp"
#include "ipu_recording/recording_platform.hpp"
#include "ipu_driver/registers.hpp"
#include "support/file.hpp"

namespace {

namespace fs = std::filesystem;
namespace rc = ipu_recording;
namespace reg = ipu_driver::reg;
using ipu_driver_test::FakePlatform;
using ipu_recording::RecordingFile;
using ipu_recording::RecordingPlatform;

// Runs the driver over the recorder over a fake platform, then compares the recording with the
// expected lines. Each test has its own file and a recorder that has already written the format
// line. lines() finishes the recording and reads it back, so it is called once and last, after the
// device is gone, because closing a device makes calls through the recorder. The tests of
// RecordingFile at the end do without the fixture and check failed writes, the commit and
// creation.
class Recording : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::path(::testing::TempDir()) / fmt_name();
    auto file = RecordingFile::create(path_);
    ASSERT_TRUE(file.has_value());
    // The file has to be in its final place before the recorder is made, as the recorder keeps a
    // pointer to it.
    file_.emplace(std::move(*file));
    recorder_.emplace(fake_, *file_);
  }
  void TearDown() override { fs::remove(path_); }

  // The process id and the test name keep tests that run at the same time out of each other's
  // files. It works only while a test is running, since current_test_info is null otherwise.
  static std::string fmt_name() {
    return std::string("recording_test.") + std::to_string(::getpid()) + "." +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // The lines written so far, after the format line.
  std::vector<std::string> lines() {
    // The recorder holds back its latest poll round and fold; its destructor writes them, so it
    // must go before the commit.
    recorder_.reset();
    EXPECT_TRUE(file_->commit());
    file_.reset();
    const auto bytes = support::read_file(path_, support::input_limit);
    std::vector<std::string> out;
    std::string line;
    for (const std::uint8_t b : *bytes) {
      if (b == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += static_cast<char>(b);
      }
    }
    // A last line without its newline is marked, so that a comparison with the expected text fails
    // instead of passing unnoticed.
    if (!line.empty()) out.push_back(line + "<no newline>");
    EXPECT_FALSE(out.empty());
    if (!out.empty()) {
      EXPECT_EQ(out.front(), "breakcheck-recording 3");
      // Positions in the returned list therefore count from the first line after the format line.
      out.erase(out.begin());
    }
    return out;
  }

  fs::path path_;
  FakePlatform fake_;
  // Declared before the recorder so that it is destroyed after it: the recorder's destructor still
  // writes to the file.
  std::optional<RecordingFile> file_;
  std::optional<RecordingPlatform> recorder_;
};

TEST_F(Recording, OpeningWritesEachCallWithItsArgumentsAndResult) {
  {
    // The inner scope closes the device before lines() takes the recorder away, which is why
    // munmap and close are in the list.
    auto device = ipu_driver::Device::open(*recorder_, "/dev/ipu0");
    ASSERT_TRUE(device.has_value());
    ASSERT_TRUE(device->initialize().has_value());
  }
  // The clock reading is a line of its own because no register read came before it to form a poll
  // round. The mailbox line shows the received words twice, as they were before the call and,
  // after the arrow, as the call left them.
  const std::vector<std::string> expected{
      "open \"/dev/ipu0\" 0x80002 -> 7",
      "now -> 1000000000",  // the lock's deadline
      "lock-exclusive 7 -> 0",
      "mmap 0x80000 prot=0x3 flags=0x1 fd=7 offset=0x0 -> window",
      "ioctl 7 0xc008ed0a value=0x0 -> 0",
      "ioctl 7 0xc008ed0e value=0x0 -> 0",
      "ioctl 7 0xed22 value=0x0 -> 0",
      "ioctl 7 0xc008ed1f mailbox sent=0x4078020e:0x0:0x0:0x0:0x0 "
      "received=0x0:0x0:0x0:0x0:0x0 -> 0 received=0x4078020e:0x0:0x0:0x0:0x0",
      "ioctl 7 0xed23 value=0x0 -> 0",
      "ioctl 7 0xed24 value=0x0 -> 0",
      "ioctl 7 0x4004ed2d value=0x0 -> 0",
      "ioctl 7 0x4008ed2f u32=0x0 -> 0 u32=0x0",
      "munmap window 0x80000 -> 0",
      "close 7 -> 0",
  };
  EXPECT_EQ(lines(), expected);
}

TEST_F(Recording, APollOfIdenticalReadsIsOneLineWithItsCountAndClock) {
  auto device = ipu_driver::Device::open(*recorder_, "/dev/ipu0");
  ASSERT_TRUE(device.has_value());
  // The mark shows 1 for three reads, then 0.
  int reads = 0;
  fake_.reg(reg::hsp_mark) = 1;
  // Only reads of the mark are counted, as the comparison comes before the increment. Reads 1 to 3
  // return the stored 1 and the fourth returns 0.
  fake_.on_read = [&](ipu_driver::RegisterOffset offset, std::uint32_t stored) {
    return offset == reg::hsp_mark && ++reads > 3 ? 0u : stored;
  };
  const auto start = fake_.time();
  ASSERT_TRUE(device->wait_mark(reg::hsp_mark, 0, std::chrono::seconds(1)).has_value());
  // Replacing the device with an error destroys it, so its last calls are recorded while the
  // recorder still exists.
  device = std::unexpected(ipu_driver::DriverError::invalid("closed"));
  const std::vector<std::string> all = lines();
  // Each round: a read (1 us on the fake), the clock read, a 100 us sleep.
  const auto at = [&](int round) {
    return (start + std::chrono::microseconds(1 + 101 * round)).count();
  };
  const std::string fold = "read 0x302c -> 0x1 x3 | now -> " + std::to_string(at(0)) + "," +
                           std::to_string(at(1)) + "," + std::to_string(at(2)) + " | sleep 100000";
  ASSERT_GE(all.size(), 9u);
  // Positions 0 to 5 are the calls of Device::open. The reading equals start, since at(0) includes
  // the first register read's 1000 ns.
  EXPECT_EQ(all[6], "now -> " + std::to_string(at(0) - 1000)) << "the deadline's clock read";
  EXPECT_EQ(all[7], fold);
  // A different value cannot join the fold, and no clock call follows because the wait is over.
  EXPECT_EQ(all[8], "read 0x302c -> 0x0");
}

TEST_F(Recording, ALongPollKeepsTheFirstThePenultimateAndTheLastClockValue) {
  auto device = ipu_driver::Device::open(*recorder_, "/dev/ipu0");
  ASSERT_TRUE(device.has_value());
  fake_.reg(reg::hsp_mark) = 1;
  // The mark never comes: ten milliseconds of 100 us sleeps.
  const auto waited = device->wait_mark(reg::hsp_mark, 0, std::chrono::milliseconds(10));
  ASSERT_FALSE(waited.has_value());
  device = std::unexpected(ipu_driver::DriverError::invalid("closed"));
  const std::vector<std::string> all = lines();
  ASSERT_GE(all.size(), 10u);
  // 99 rounds that sleep; the last one finds the deadline passed and does not.
  EXPECT_TRUE(all[7].starts_with("read 0x302c -> 0x1 x99 | now -> ")) << all[7];
  // With more than three rounds the first and last-but-one values are joined by two dots and the
  // values between are not kept.
  EXPECT_NE(all[7].find(".."), std::string::npos) << all[7];
  EXPECT_TRUE(all[7].ends_with(" | sleep 100000")) << all[7];
  // The address and value are those of the fold, but the round has no sleep, so it does not match
  // and is written as separate lines.
  EXPECT_EQ(all[8], "read 0x302c -> 0x1");
  EXPECT_TRUE(all[9].starts_with("now -> ")) << all[9];
}

// A sleep that a stop signal ended has the signal for its result and ends
// the poll's fold: it is a line of its own, in the poll and outside one.
TEST_F(Recording, ASleepThatAStopSignalEndedIsALineWithTheSignal) {
  // The lock is refused until 50 ms from now, which makes the driver sleep outside any poll.
  // EWOULDBLOCK is the 11 expected below.
  fake_.lock_errno = EWOULDBLOCK;
  fake_.lock_free_at = fake_.time() + std::chrono::milliseconds(50);
  auto device = ipu_driver::Device::open(*recorder_, "/dev/ipu0", std::chrono::seconds(1));
  ASSERT_TRUE(device.has_value());
  fake_.reg(reg::hsp_mark) = 1;
  // Four rounds of 1 us reads and 100 us sleeps; the fourth sleep is stopped.
  fake_.stop_at = fake_.time() + std::chrono::microseconds(350);
  const auto waited = device->wait_mark(reg::hsp_mark, 0, std::chrono::seconds(10));
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().display(), "stopped by SIGTERM");
  device = std::unexpected(ipu_driver::DriverError::invalid("closed"));
  const std::vector<std::string> all = lines();
  ASSERT_GE(all.size(), 14u);
  EXPECT_EQ(all[2], "lock-exclusive 7 -> -1 errno=11");
  EXPECT_TRUE(all[3].starts_with("now -> ")) << all[3];
  // No register read is pending here, so the sleep is a line by itself; having run its whole time,
  // it has no result.
  EXPECT_EQ(all[4], "sleep 50000000");
  EXPECT_EQ(all[5], "lock-exclusive 7 -> 0");
  // Round 3 sleeps from 304 to 404 us, and the stop at 350 us falls inside it. Only rounds 0 to 2
  // slept to the end and are folded.
  EXPECT_TRUE(all[10].starts_with("read 0x302c -> 0x1 x3 | now -> ")) << all[10];
  EXPECT_TRUE(all[10].ends_with(" | sleep 100000")) << all[10];
  EXPECT_EQ(all[11], "read 0x302c -> 0x1");
  EXPECT_TRUE(all[12].starts_with("now -> ")) << all[12];
  // 15 is SIGTERM. The stopped sleep is not added to its round, so the round's read and clock
  // reading come out first and the sleep follows.
  EXPECT_EQ(all[13], "sleep 100000 -> 15");
}

TEST_F(Recording, AFailedCallKeepsItsErrnoForTheDriversMessage) {
  fake_.open_errno = ENOENT;
  const auto device = ipu_driver::Device::open(*recorder_, "/dev/ipu0");
  ASSERT_FALSE(device.has_value());
  // The recorder writes the result between the failed call and the driver's look at errno. The
  // right message shows that errno was put back.
  EXPECT_EQ(device.error().display(), "open IPU device: No such file or directory (os error 2)");
  EXPECT_EQ(lines(), std::vector<std::string>{"open \"/dev/ipu0\" 0x80002 -> -1 errno=2"});
}

TEST_F(Recording, HostBuffersAndTheSignalMaskAreNamedNotNumbered) {
  ASSERT_TRUE(ipu_driver::block_device_interrupt_signals(*recorder_).has_value());
  void* buffer = recorder_->map_anonymous(0x10000, MAP_PRIVATE | MAP_ANONYMOUS);
  ASSERT_NE(buffer, MAP_FAILED);
  EXPECT_EQ(recorder_->advise_anonymous(buffer, 0x10000, MADV_POPULATE_WRITE), 0);
  // The address lies 0x40 into the buffer to show that a pointer inside it is written as name and
  // offset. A raw address could differ from run to run.
  ipu_driver::AttachBufferData data{.index = 0,
                                    .size = 0x1000,
                                    .address = reinterpret_cast<std::uintptr_t>(buffer) + 0x40};
  // 7 is just a number here, as no device is open. The recorder reads the structure before and
  // after the call, so data must stay alive throughout.
  EXPECT_EQ(recorder_->ioctl(7, ipu_driver::ioctl::attach_host_buffer,
                             reinterpret_cast<std::uintptr_t>(&data)),
            0);
  EXPECT_EQ(recorder_->unmap_anonymous(buffer, 0x10000), 0);
  // 0x22 is MAP_PRIVATE (0x2) with MAP_ANONYMOUS (0x20), and 23 is MADV_POPULATE_WRITE. The unmap
  // line still has the name because the buffer is forgotten only after the call succeeded.
  const std::vector<std::string> expected{
      "signal-mask block all -> 0",
      "map-anonymous 0x10000 flags=0x22 -> buffer0",
      "advise-anonymous buffer0 0x10000 advice=23 -> 0",
      "ioctl 7 0xc008ed0b attach index=0 size=0x1000 address=buffer0+0x40 -> 0 "
      "attach index=0 size=0x1000 address=buffer0+0x40",
      "unmap-anonymous buffer0 0x10000 -> 0",
  };
  EXPECT_EQ(lines(), expected);
}

TEST_F(Recording, TheHeaderAndTheEndAreTheCommandsLines) {
  recorder_->note("command breakcheck 0.1.0");
  (void)recorder_->now();
  recorder_->end(1);
  recorder_->end(0);  // only the first end counts
  const std::vector<std::string> expected{
      "command breakcheck 0.1.0", "now -> " + std::to_string(fake_.time().count()), "end status=1"};
  EXPECT_EQ(lines(), expected);
}

TEST(RecordingFile, AWriteThatFailsIsKeptAndLaterLinesDropped) {
  // On Linux /dev/full can be opened, but each write to it fails with ENOSPC, so creation succeeds
  // and the first write is what fails.
  auto file = RecordingFile::create("/dev/full");
  ASSERT_TRUE(file.has_value());
  file->write("breakcheck-recording 2\n");
  file->write("open \"/dev/ipu0\" 0x80002 -> 3\n");
  ASSERT_TRUE(file->error().has_value());
  EXPECT_EQ(file->error()->code(), ENOSPC);
  EXPECT_EQ(file->size(), 0u);
}

// The recording is written beside its path and put there whole by commit:
// a link at the path is replaced, not written through; a recording never
// committed, or one whose write failed, leaves the path as it was.
TEST(RecordingFile, ItReachesItsPathOnlyWholeAtItsCommit) {
  const fs::path dir =
      fs::path(::testing::TempDir()) / ("recording_file_test." + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path kept = dir / "kept";
  const std::string old = "someone else's\n";
  ASSERT_TRUE(support::write_file(
      kept, std::span(reinterpret_cast<const std::uint8_t*>(old.data()), old.size())));
  const fs::path path = dir / "run.rec";
  fs::create_symlink(kept, path);
  // Counts whatever is in the directory, so a leftover temporary file shows whatever its name.
  auto count = [&] { return std::distance(fs::directory_iterator(dir), fs::directory_iterator()); };
  {
    auto file = RecordingFile::create(path);
    ASSERT_TRUE(file.has_value());
    file->write("breakcheck-recording 2\n");
    EXPECT_EQ(count(), 3);  // kept, the link and the temporary file
  }
  // Dropping the file without a commit has removed the temporary one; kept and the link remain.
  EXPECT_EQ(count(), 2);
  EXPECT_TRUE(fs::is_symlink(path));

  auto file = RecordingFile::create(path);
  ASSERT_TRUE(file.has_value());
  file->write("breakcheck-recording 2\n");
  file->write("end status=0\n");
  ASSERT_TRUE(file->commit());
  EXPECT_FALSE(fs::is_symlink(path));
  const auto bytes = support::read_file(path, support::input_limit);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "breakcheck-recording 2\nend status=0\n");
  const auto kept_bytes = support::read_file(kept, support::input_limit);
  ASSERT_TRUE(kept_bytes.has_value());
  EXPECT_EQ(std::string(kept_bytes->begin(), kept_bytes->end()), old);
  // Still two: the new recording has taken the link's place and the temporary name is gone.
  EXPECT_EQ(count(), 2);
  fs::remove_all(dir);

  auto full = RecordingFile::create("/dev/full");
  ASSERT_TRUE(full.has_value());
  full->write("breakcheck-recording 2\n");
  // The write's error is kept until here, so a caller that checks only the commit still learns of
  // it.
  const auto committed = full->commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().code(), ENOSPC);
}

TEST(RecordingFile, OneThatCannotBeCreatedIsTheCreateError) {
  const auto file = RecordingFile::create("/nonexistent-dir/run.rec");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().display(), "create recording");
  ASSERT_NE(file.error().source(), nullptr);
  EXPECT_EQ(file.error().source()->display(), "No such file or directory (os error 2)");
}

}  // namespace
