// Device access, initialisation, replay and marks against the scripted fake:
// the exact calls and register accesses each operation makes.

#include "ipu_driver/device.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "device_fixture.hpp"
#include "fake_platform.hpp"
#include "ipu_driver/registers.hpp"
#include "support/log.hpp"

namespace {

using ipu_driver::Device;
using ipu_driver::RegisterOffset;
using ipu_driver_test::Access;
using ipu_driver_test::config_image;
using ipu_driver_test::FakePlatform;
using ipu_driver_test::open_device;
using ipu_driver_test::os_message;
namespace ioctl = ipu_driver::ioctl;
namespace reg = ipu_driver::reg;

TEST(DeviceOpen, OpensMapsAndAttachesThenReleasesOnDrop) {
  FakePlatform fake;
  support::log::Capture capture;
  {
    auto device = Device::open(fake, "/dev/ipu0");
    ASSERT_TRUE(device);
    EXPECT_EQ(fake.open_flags, std::vector<int>{ipu_driver::device_open_flags});
    EXPECT_EQ(fake.requests(), (std::vector<unsigned long>{ioctl::attach_ipu, ioctl::set_ipu_id}));
    EXPECT_EQ(fake.ioctls[0].argument, 0u);
    EXPECT_EQ(fake.ioctls[1].argument, 0u);
  }
  // Dropping unmaps, then closes, and sends the kernel driver nothing.
  EXPECT_EQ(
      fake.call_names(),
      (std::vector<std::string>{"open", "lock", "mmap", FakePlatform::ioctl_call(ioctl::attach_ipu),
                                FakePlatform::ioctl_call(ioctl::set_ipu_id), "munmap", "close"}));
  ASSERT_EQ(capture.events().size(), 2u);
  EXPECT_EQ(capture.events()[0].message, "opening IPU device");
  EXPECT_EQ(*capture.events()[0].field("path"), "/dev/ipu0");
  EXPECT_EQ(capture.events()[1].message, "IPU device attached");
  EXPECT_EQ(*capture.events()[1].field("path"), "/dev/ipu0");
}

TEST(DeviceOpen, EveryFailureReleasesExactlyWhatWasAcquired) {
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> script;
    std::string error;
    std::vector<std::string> calls;
  };
  const std::string attach = FakePlatform::ioctl_call(ioctl::attach_ipu);
  const std::string set_id = FakePlatform::ioctl_call(ioctl::set_ipu_id);
  const std::vector<Case> cases{
      {"open fails",
       [](FakePlatform& f) { f.open_errno = ENOENT; },
       "open IPU device: " + os_message(ENOENT),
       {"open"}},
      // A card held by another probe is closed again before anything
      // reaches it.
      {"held",
       [](FakePlatform& f) { f.lock_errno = EWOULDBLOCK; },
       "device /dev/ipu0 is held by another probe",
       {"open", "lock", "close"}},
      {"lock fails",
       [](FakePlatform& f) { f.lock_errno = EBADF; },
       "lock IPU device: " + os_message(EBADF),
       {"open", "lock", "close"}},
      {"mmap fails",
       [](FakePlatform& f) { f.mmap_errno = ENOMEM; },
       "map configuration BAR: " + os_message(ENOMEM),
       {"open", "lock", "mmap", "close"}},
      {"attach fails",
       [](FakePlatform& f) {
         f.ioctl_results[ioctl::attach_ipu] = {-1, EBUSY};
       },
       "attach IPU: " + os_message(EBUSY),
       {"open", "lock", "mmap", attach, "munmap", "close"}},
      // A positive return is a failure too, reported with the last errno.
      {"set IPU ID returns 1",
       [](FakePlatform& f) {
         f.ioctl_results[ioctl::set_ipu_id] = {1, EINVAL};
       },
       "set IPU ID: " + os_message(EINVAL),
       {"open", "lock", "mmap", attach, set_id, "munmap", "close"}},
  };
  for (const Case& c : cases) {
    FakePlatform fake;
    c.script(fake);
    auto device = Device::open(fake, "/dev/ipu0");
    ASSERT_FALSE(device) << c.name;
    EXPECT_EQ(device.error().display(), c.error) << c.name;
    EXPECT_EQ(fake.call_names(), c.calls) << c.name;
  }
}

TEST(DeviceOpen, AHeldDeviceIsWaitedForOnThePlatformClock) {
  struct Case {
    const char* name;
    std::chrono::milliseconds free_after;  // of the clock, from the open
    std::chrono::milliseconds wait;
    bool opens;
    std::chrono::milliseconds waited;  // the clock's advance
  };
  const Case cases[] = {
      {"freed within the wait", std::chrono::milliseconds(120), std::chrono::milliseconds(1000),
       true, std::chrono::milliseconds(150)},
      {"freed exactly at the end", std::chrono::milliseconds(1000), std::chrono::milliseconds(1000),
       true, std::chrono::milliseconds(1000)},
      {"still held", std::chrono::milliseconds(5000), std::chrono::milliseconds(1000), false,
       std::chrono::milliseconds(1000)},
      {"no wait", std::chrono::milliseconds(1), std::chrono::milliseconds(0), false,
       std::chrono::milliseconds(0)},
  };
  for (const Case& c : cases) {
    FakePlatform fake;
    const auto start = fake.now();
    fake.lock_errno = EWOULDBLOCK;
    fake.lock_free_at = start + c.free_after;
    fake.access_cost = std::chrono::nanoseconds(0);
    auto device = Device::open(fake, "/dev/ipu3", c.wait);
    EXPECT_EQ(device.has_value(), c.opens) << c.name;
    if (!device) {
      EXPECT_EQ(device.error().display(), "device /dev/ipu3 is held by another probe") << c.name;
      EXPECT_EQ(device.error().kind(), ipu_driver::DriverError::Kind::Held) << c.name;
      EXPECT_EQ(fake.closes, 1) << c.name;
    }
    EXPECT_EQ(fake.now() - start, c.waited) << c.name;
  }
}

// A stop signal that arrives while the open waits for a held device ends
// the wait at once, and the device is closed again.
TEST(DeviceOpen, AStopSignalEndsTheWaitForAHeldDevice) {
  FakePlatform fake;
  const auto start = fake.now();
  fake.lock_errno = EWOULDBLOCK;
  fake.access_cost = std::chrono::nanoseconds(0);
  fake.stop_at = start + std::chrono::milliseconds(120);
  fake.stop = SIGTERM;
  auto device = Device::open(fake, "/dev/ipu3", std::chrono::hours(24));
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().display(), "stopped by SIGTERM");
  EXPECT_EQ(device.error().stop_signal(), SIGTERM);
  EXPECT_EQ(fake.closes, 1);
  EXPECT_EQ(fake.now() - start, std::chrono::milliseconds(120));
  // Tried at 0, 50 and 100 ms; the sleep after the third try takes the
  // signal.
  EXPECT_EQ(fake.call_names(), (std::vector<std::string>{"open", "lock", "lock", "lock", "close"}));
}

TEST(DeviceOpen, APathWithANulByteOpensNothing) {
  FakePlatform fake;
  auto device = Device::open(fake, std::string_view("/dev/ipu0\0x", 11));
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().display(), "invalid device data: NUL in path");
  EXPECT_TRUE(fake.calls.empty());
}

TEST(DeviceAccess, ConfigurationAccessesAreSingleWordsAtTheOffset) {
  FakePlatform fake;
  Device device = open_device(fake);
  fake.reg(RegisterOffset{reg::config_last_offset}) = 0xCAFEF00D;
  EXPECT_EQ(device.read_config(RegisterOffset{reg::config_last_offset}).value(), 0xCAFEF00Du);
  ASSERT_TRUE(device.write_config(reg::ccsr, 0x12345678));
  EXPECT_EQ(fake.reg(reg::ccsr), 0x12345678u);
  EXPECT_EQ(fake.accesses,
            (std::vector<Access>{{false, RegisterOffset{reg::config_last_offset}, 0xCAFEF00D},
                                 {true, reg::ccsr, 0x12345678}}));
  fake.accesses.clear();
  auto refused = device.write_config(RegisterOffset{reg::config_window_size}, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid device data: configuration offset 0x80000");
  EXPECT_FALSE(device.read_config(RegisterOffset{reg::config_last_offset + 1}));
  EXPECT_TRUE(fake.accesses.empty());
}

TEST(Initialize, RunsTheSequenceAndChecksTheKindOfTheIcuAnswer) {
  struct Case {
    std::optional<std::uint32_t> answer;  // nullopt: the driver leaves it untouched
    const char* error;                    // null: accepted
  };
  const Case cases[] = {
      {0x4078020E, nullptr},
      {0x4078FFFF, nullptr},
      {0x4079020E, "invalid device data: unexpected ICU reset response"},
      {std::nullopt, "invalid device data: unexpected ICU reset response"},
  };
  for (const Case& c : cases) {
    FakePlatform fake;
    Device device = open_device(fake);
    fake.icu_answer = c.answer;
    support::log::Capture capture;
    auto initialized = device.initialize();
    ASSERT_EQ(fake.mailbox_requests.size(), 1u);
    EXPECT_EQ(fake.mailbox_requests[0], ipu_driver::icu_reset_request);
    if (c.error == nullptr) {
      ASSERT_TRUE(initialized) << initialized.error().display();
      EXPECT_EQ(fake.requests(),
                (std::vector<unsigned long>{ioctl::stop_monitoring, ioctl::icu_mailbox,
                                            ioctl::start_monitoring, ioctl::accumulate_errors,
                                            ioctl::notify_reset, ioctl::set_secondary_ipu_id}));
      EXPECT_EQ(fake.secondary_ids, std::vector<std::uint32_t>{0});
      ASSERT_EQ(capture.events().size(), 2u);
      EXPECT_EQ(capture.events()[0].message, "initializing IPU device");
      EXPECT_EQ(capture.events()[1].message, "IPU device initialized");
    } else {
      ASSERT_FALSE(initialized);
      EXPECT_EQ(initialized.error().display(), c.error);
      // Nothing after the answer; monitoring stays stopped.
      EXPECT_EQ(fake.requests(),
                (std::vector<unsigned long>{ioctl::stop_monitoring, ioctl::icu_mailbox}));
    }
  }
}

TEST(Initialize, StopsAtTheFirstFailingRequest) {
  const std::pair<unsigned long, const char*> steps[] = {
      {ioctl::stop_monitoring, "stop monitoring"},
      {ioctl::icu_mailbox, "ICU mailbox transaction"},
      {ioctl::start_monitoring, "start monitoring"},
      {ioctl::accumulate_errors, "accumulate errors"},
      {ioctl::notify_reset, "notify reset"},
      {ioctl::set_secondary_ipu_id, "set secondary IPU ID"},
  };
  for (const auto& [request, operation] : steps) {
    FakePlatform fake;
    Device device = open_device(fake);
    fake.ioctl_results[request] = {-1, EIO};
    auto initialized = device.initialize();
    ASSERT_FALSE(initialized) << operation;
    EXPECT_EQ(initialized.error().display(), std::string(operation) + ": " + os_message(EIO));
    EXPECT_EQ(fake.requests().back(), request) << "nothing is sent after " << operation;
  }
}

TEST(Replay, WritesRecordsInOrderSkipsHostSyncAndClearsBoth) {
  FakePlatform fake;
  Device device = open_device(fake);
  support::log::Capture capture;
  const auto image = config_image({{0x10, 1},
                                   {reg::hsp_mark.number(), 5},
                                   {reg::config_last_offset, 2},
                                   {reg::hsp_sync_control.number(), 6},
                                   {0x10, 3}});
  ASSERT_TRUE(device.replay_configuration(image));
  EXPECT_EQ(fake.accesses, (std::vector<Access>{{true, RegisterOffset{0x10}, 1},
                                                {true, RegisterOffset{reg::config_last_offset}, 2},
                                                {true, RegisterOffset{0x10}, 3},
                                                {true, reg::hsp_mark, 0},
                                                {false, reg::hsp_mark, 0},
                                                {true, reg::hsp_sync_control, 0},
                                                {false, reg::hsp_sync_control, 0}}));
  ASSERT_EQ(capture.events().size(), 2u);
  EXPECT_EQ(capture.events()[0].message, "replaying device configuration");
  EXPECT_EQ(*capture.events()[0].field("register_writes"), "5");
  EXPECT_EQ(capture.events()[1].message, "discarded captured HSP protocol writes");
  EXPECT_EQ(*capture.events()[1].field("skipped_host_sync_writes"), "2");
}

TEST(Replay, RefusesBadImagesBeforeAnyWrite) {
  auto wrong_magic = config_image({});
  wrong_magic[7] = '!';
  auto one_too_long = config_image({{0x10, 1}});
  one_too_long.push_back(0);
  const auto header = config_image({});
  auto count_too_large = config_image({{0x10, 1}});
  count_too_large[8] = 2;
  // An image of the right header but the wrong length is announced with
  // the count it claims before it is refused; a bad header is not.
  struct Case {
    std::vector<std::uint8_t> image;
    const char* error;
    const char* announced;
  };
  const Case cases[] = {
      {{}, "invalid device data: bad configuration image", nullptr},
      {std::vector<std::uint8_t>(header.begin(), header.begin() + 11),
       "invalid device data: bad configuration image", nullptr},
      {wrong_magic, "invalid device data: bad configuration image", nullptr},
      {one_too_long, "invalid device data: bad configuration image size", "1"},
      {count_too_large, "invalid device data: bad configuration image size", "2"},
  };
  for (const auto& [image, error, announced] : cases) {
    FakePlatform fake;
    Device device = open_device(fake);
    support::log::Capture capture;
    auto replayed = device.replay_configuration(image);
    ASSERT_FALSE(replayed) << error;
    EXPECT_EQ(replayed.error().display(), error);
    EXPECT_TRUE(fake.accesses.empty());
    if (announced == nullptr) {
      EXPECT_TRUE(capture.events().empty()) << error;
    } else {
      ASSERT_EQ(capture.events().size(), 1u) << error;
      EXPECT_EQ(capture.events()[0].message, "replaying device configuration");
      EXPECT_EQ(*capture.events()[0].field("register_writes"), announced);
    }
  }
}

TEST(Replay, ABadRecordStopsAfterTheEarlierOnes) {
  FakePlatform fake;
  Device device = open_device(fake);
  auto replayed = device.replay_configuration(
      config_image({{0x10, 1}, {reg::config_window_size, 2}, {0x14, 3}}));
  ASSERT_FALSE(replayed);
  EXPECT_EQ(replayed.error().display(), "invalid device data: configuration offset 0x80000");
  EXPECT_EQ(fake.accesses, (std::vector<Access>{{true, RegisterOffset{0x10}, 1}}));
}

TEST(Replay, AHostSyncRegisterThatKeepsItsValueIsReported) {
  FakePlatform fake;
  Device device = open_device(fake);
  fake.on_read = [](RegisterOffset offset, std::uint32_t stored) {
    return offset == reg::hsp_mark ? 0xFFFF0007 : stored;
  };
  auto replayed = device.replay_configuration(config_image({}));
  ASSERT_FALSE(replayed);
  EXPECT_EQ(replayed.error().display(),
            "invalid device data: HSP register 0x302c did not clear: observed 7");
  EXPECT_TRUE(fake.writes_to(reg::hsp_sync_control).empty())
      << "the second register is not touched";
}

TEST(Marks, WriteSyncMarkChecksTheMarkFirstThenTheRegister) {
  FakePlatform fake;
  Device device = open_device(fake);
  const std::tuple<std::uint32_t, std::uint32_t, const char*> cases[] = {
      {0x3034, 0x10000, "invalid device data: HSP mark out of range"},
      {0x3034, 1, "invalid device data: 0x3034 is not an HSP synchronization control register"},
  };
  for (const auto& [hsp, mark, error] : cases) {
    auto written = device.write_sync_mark(RegisterOffset{hsp}, mark);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(), error);
  }
  EXPECT_TRUE(fake.accesses.empty());
  ASSERT_TRUE(device.write_sync_mark(reg::hsp_sync_control, reg::hsp_mark_max));
  ASSERT_TRUE(device.set_mark(3));
  EXPECT_EQ(fake.accesses, (std::vector<Access>{{true, reg::hsp_sync_control, reg::hsp_mark_max},
                                                {false, reg::hsp_sync_control, reg::hsp_mark_max},
                                                {true, reg::hsp_mark, 3},
                                                {false, reg::hsp_mark, 3}}));
}

TEST(Marks, WaitMarkComparesTheLowHalfOnly) {
  FakePlatform fake;
  Device device = open_device(fake);
  support::log::Capture capture;
  fake.reg(reg::hsp_mark) = 0xABCD0000;
  ASSERT_TRUE(device.wait_mark(reg::hsp_mark, 0, std::chrono::seconds(0)));
  EXPECT_EQ(fake.reads_of(reg::hsp_mark), 1);
  ASSERT_EQ(capture.events().size(), 2u);
  EXPECT_EQ(support::log::format_event(capture.events()[0]),
            "TRACE waiting for HSP mark register=0x302c expected=0 timeout_ms=0");
  EXPECT_EQ(support::log::format_event(capture.events()[1]),
            "TRACE observed HSP mark register=0x302c observed=0");
}

TEST(Marks, WaitMarkTimesOutAtTheDeadline) {
  struct Case {
    std::uint32_t expected;
    std::chrono::nanoseconds timeout;
    int reads;  // with 1 µs a read and 100 µs a sleep
  };
  const Case cases[] = {
      // A zero time-out reads once.
      {0, std::chrono::nanoseconds(0), 1},
      // 1 ms: reads at 1, 102, ... until the clock passes the deadline.
      {0, std::chrono::milliseconds(1), 11},
      // A mark above 16 bits is never observed.
      {0x10005, std::chrono::milliseconds(1), 11},
  };
  for (const Case& c : cases) {
    FakePlatform fake;
    Device device = open_device(fake);
    fake.reg(reg::hsp_mark) = 5;
    const auto start = fake.time();
    auto waited = device.wait_mark(reg::hsp_mark, c.expected, c.timeout);
    ASSERT_FALSE(waited);
    EXPECT_EQ(
        waited.error().display(),
        fmt::format("device timeout: HSP register 0x302c: expected {}, observed 5", c.expected));
    EXPECT_EQ(fake.reads_of(reg::hsp_mark), c.reads);
    EXPECT_GE(fake.time() - start, c.timeout);
    for (auto sleep : fake.sleeps) EXPECT_EQ(sleep, std::chrono::microseconds(100));
  }
}

TEST(Marks, WaitMarkSeesTheDeviceAnswer) {
  FakePlatform fake;
  Device device = open_device(fake);
  int reads = 0;
  fake.on_read = [&](RegisterOffset offset, std::uint32_t stored) {
    return offset == reg::hsp_sync_control && ++reads >= 4 ? 9u : stored;
  };
  ASSERT_TRUE(device.wait_mark(reg::hsp_sync_control, 9, std::chrono::seconds(10)));
  EXPECT_EQ(reads, 4);
  EXPECT_EQ(fake.sleeps.size(), 3u);
}

// Both waits end at the first sleep that a stop signal ends, whatever their
// time-out, and say which signal it was.
TEST(Marks, AStopSignalEndsTheMarkAndAutoloaderWaits) {
  struct Case {
    const char* name;
    int signal;
    std::function<std::expected<void, ipu_driver::DriverError>(const Device&)> wait;
  };
  const Case cases[] = {
      {"mark", SIGINT,
       [](const Device& d) { return d.wait_mark(reg::hsp_mark, 0, std::chrono::seconds(10)); }},
      {"autoloader", SIGHUP,
       [](const Device& d) { return d.wait_autoloader(std::chrono::seconds(2)); }},
  };
  for (const Case& c : cases) {
    FakePlatform fake;
    Device device = open_device(fake);
    fake.reg(reg::hsp_mark) = 1;
    fake.reg(reg::autoloader_control) = reg::autoloader_busy;
    const auto start = fake.time();
    fake.stop_at = start + std::chrono::milliseconds(1);
    fake.stop = c.signal;
    auto waited = c.wait(device);
    ASSERT_FALSE(waited) << c.name;
    EXPECT_EQ(waited.error().kind(), ipu_driver::DriverError::Kind::Stopped) << c.name;
    EXPECT_EQ(waited.error().stop_signal(), c.signal) << c.name;
    EXPECT_EQ(fake.time() - start, std::chrono::milliseconds(1)) << c.name;
  }
}

TEST(Marks, WaitAutoloaderPollsTheBusyBit) {
  {
    FakePlatform fake;
    Device device = open_device(fake);
    int reads = 0;
    fake.on_read = [&](RegisterOffset offset, std::uint32_t) {
      return offset == reg::autoloader_control && ++reads < 3 ? 0x1FFu : 0xFFFFFEFFu;
    };
    ASSERT_TRUE(device.wait_autoloader(std::chrono::seconds(2)));
    EXPECT_EQ(reads, 3);
  }
  for (auto timeout :
       {std::chrono::nanoseconds(0), std::chrono::nanoseconds(std::chrono::seconds(2))}) {
    FakePlatform fake;
    Device device = open_device(fake);
    fake.reg(reg::autoloader_control) = reg::autoloader_busy;
    const auto start = fake.time();
    auto waited = device.wait_autoloader(timeout);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().display(), "device timeout: hardware autoloader");
    EXPECT_GE(fake.time() - start, timeout);
    if (timeout == std::chrono::nanoseconds(0)) {
      EXPECT_EQ(fake.reads_of(reg::autoloader_control), 1);
    }
  }
}

}  // namespace
