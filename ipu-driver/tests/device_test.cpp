// Device access and marks against the scripted fake, where only the fake
// can show it: the ICU message itself, and waits on device answers a test
// scripts read by read. What holds on every platform is in
// tests/platforms/device_test.cpp.

#include "ipu_driver/device.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>

#include "device_fixture.hpp"
#include "fake_platform.hpp"
#include "ipu_driver/registers.hpp"

namespace {

using ipu_driver::Device;
using ipu_driver::RegisterOffset;
using ipu_driver_test::FakePlatform;
using ipu_driver_test::open_device;
namespace reg = ipu_driver::reg;

// What the fake alone shows of the initialisation: the message sent for the
// ICU's reset (the card judges it, and names a wrong one in its violations)
// and the secondary id asked for.
TEST(Initialize, SendsTheIcuResetRequestAndSecondaryIdZero) {
  FakePlatform fake;
  Device device = open_device(fake);
  ASSERT_TRUE(device.initialize());
  ASSERT_EQ(fake.mailbox_requests.size(), 1u);
  EXPECT_EQ(fake.mailbox_requests[0], ipu_driver::icu_reset_request);
  EXPECT_EQ(fake.secondary_ids, std::vector<std::uint32_t>{0});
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
