// Device access, initialisation, replay and marks on the simulated C600,
// through the real Device code.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "device_fixture.hpp"
#include "ipu_driver/device.hpp"
#include "ipu_driver/exchange_buffer.hpp"
#include "ipu_driver/registers.hpp"
#include "ipu_sim/hardware.hpp"
#include "ipu_sim/simulated_c600.hpp"
#include "sim_fixture.hpp"
#include "support/log.hpp"

namespace {

using ipu_driver::Device;
using ipu_sim::CallFailure;
using ipu_sim::PlatformCall;
using ipu_sim::SimulatedC600;
using namespace ipu_driver_sim_test;
using ipu_driver_test::config_image;
using ipu_driver_test::open_device;
using ipu_driver_test::os_message;
namespace hw = ipu_sim::hw;
namespace ioctl = ipu_driver::ioctl;
namespace reg = ipu_driver::reg;

TEST(SimDevice, OpenAttachesAndDropReleasesWithoutAnIoctl) {
  SimulatedC600 card;
  {
    Device device = open_device(card);
    EXPECT_TRUE(card.release().device_open);
    EXPECT_TRUE(card.release().window_mapped);
    EXPECT_EQ(card.ioctl_requests(),
              (std::vector<unsigned long>{ioctl::attach_ipu, ioctl::set_ipu_id}));
    ASSERT_TRUE(
        device.write_config(ipu_driver::RegisterOffset{reg::config_last_offset}, 0x5A5A5A5A));
    EXPECT_EQ(card.peek(hw::last_register), 0x5A5A5A5Au);
  }
  EXPECT_EQ(card.ioctl_requests().size(), 2u) << "dropping issues no ioctl";
  EXPECT_TRUE(card.released_cleanly());
  EXPECT_EQ(card.release().closes, 1u);
  EXPECT_EQ(card.release().window_unmaps, 1u);
  EXPECT_TRUE(card.diagnostics().empty());
}

TEST(SimDevice, FailuresWhileOpeningReleaseExactlyOnce) {
  struct Case {
    const char* name;
    CallFailure failure;
    std::string error;
    std::uint32_t closes, unmaps;
  };
  const Case cases[] = {
      {"open", {PlatformCall::Open, EACCES}, "open IPU device: " + os_message(EACCES), 0, 0},
      {"mmap", {PlatformCall::Mmap, ENOMEM}, "map configuration BAR: " + os_message(ENOMEM), 1, 0},
      {"attach",
       {PlatformCall::Ioctl, EBUSY, ioctl::attach_ipu},
       "attach IPU: " + os_message(EBUSY),
       1,
       1},
      {"set IPU ID",
       {PlatformCall::Ioctl, EINVAL, ioctl::set_ipu_id},
       "set IPU ID: " + os_message(EINVAL),
       1,
       1},
      // A request that returns a positive value has failed as well.
      {"set IPU ID returns 1",
       {PlatformCall::Ioctl, EIO, ioctl::set_ipu_id, 1, 1},
       "set IPU ID: " + os_message(EIO),
       1,
       1},
  };
  for (const Case& c : cases) {
    SimulatedC600 card;
    card.faults().call_failures.push_back(c.failure);
    auto device = Device::open(card, ipu_sim::device_path);
    ASSERT_FALSE(device) << c.name;
    EXPECT_EQ(device.error().display(), c.error) << c.name;
    EXPECT_EQ(card.release().closes, c.closes) << c.name;
    EXPECT_EQ(card.release().window_unmaps, c.unmaps) << c.name;
    EXPECT_FALSE(card.release().device_open) << c.name;
    EXPECT_FALSE(card.release().window_mapped) << c.name;
  }
}

TEST(SimDevice, PathsTheCardDoesNotHave) {
  SimulatedC600 card;
  auto missing = Device::open(card, "/dev/ipu1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "open IPU device: " + os_message(ENOENT));
  auto nul = Device::open(card, std::string_view("/dev/ipu0\0", 10));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().display(), "invalid device data: NUL in path");
  EXPECT_EQ(card.release().opens, 0u);
}

TEST(SimInitialize, TheIcuAnswerDecides) {
  struct Case {
    std::optional<std::uint32_t> answer;
    bool silent;
    const char* error;
  };
  const Case cases[] = {
      {std::nullopt, false, nullptr},
      {0x4078FFFF, false, nullptr},
      {0x4079020E, false, "invalid device data: unexpected ICU reset response"},
      {std::nullopt, true, "invalid device data: unexpected ICU reset response"},
  };
  for (const Case& c : cases) {
    SimulatedC600 card;
    card.faults().icu_answer = c.answer;
    card.faults().icu_silent = c.silent;
    Device device = open_device(card);
    auto initialized = device.initialize();
    if (c.error == nullptr) {
      EXPECT_TRUE(initialized) << initialized.error().display();
      EXPECT_EQ(card.ioctl_requests(),
                (std::vector<unsigned long>{ioctl::attach_ipu, ioctl::set_ipu_id,
                                            ioctl::stop_monitoring, ioctl::icu_mailbox,
                                            ioctl::start_monitoring, ioctl::accumulate_errors,
                                            ioctl::notify_reset, ioctl::set_secondary_ipu_id}));
    } else {
      ASSERT_FALSE(initialized);
      EXPECT_EQ(initialized.error().display(), c.error);
      EXPECT_EQ(card.ioctl_requests().back(), ioctl::icu_mailbox);
    }
    EXPECT_TRUE(card.diagnostics().empty()) << card.diagnostics().front();
  }
}

TEST(SimInitialize, AFailedStopSendsNoMailboxMessage) {
  SimulatedC600 card;
  card.faults().call_failures.push_back({PlatformCall::Ioctl, EPERM, ioctl::stop_monitoring});
  Device device = open_device(card);
  auto initialized = device.initialize();
  ASSERT_FALSE(initialized);
  EXPECT_EQ(initialized.error().display(), "stop monitoring: " + os_message(EPERM));
  EXPECT_EQ(card.ioctl_requests().back(), ioctl::stop_monitoring);
}

// The host's register writes in the card's trace, as (offset, value).
std::vector<std::pair<std::uint64_t, std::uint64_t>> host_writes(SimulatedC600& card) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const ipu_sim::Transaction& t : card.trace().transactions()) {
    if (t.kind == ipu_sim::Transaction::Kind::Write) out.emplace_back(t.address, t.value);
  }
  return out;
}

TEST(SimReplay, RecordsReachTheCardAndHostSyncWritesDoNot) {
  using Writes = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  struct Case {
    std::vector<ipu_driver::ConfigurationRecord> records;
    Writes writes;
    const char* skipped;
  };
  const Case cases[] = {
      // The 12-byte image: nothing but the two clears.
      {{}, {{hw::hsp_mark, 0}, {hw::hsp_control, 0}}, "0"},
      // A 20-byte image holding only a captured mark.
      {{{reg::hsp_mark.number(), 9}}, {{hw::hsp_mark, 0}, {hw::hsp_control, 0}}, "1"},
      {{{0x1000, 0xAB}, {reg::hsp_sync_control.number(), 1}, {0x1004, 0xCD}},
       {{0x1000, 0xAB}, {0x1004, 0xCD}, {hw::hsp_mark, 0}, {hw::hsp_control, 0}},
       "1"},
  };
  for (const Case& c : cases) {
    SimulatedC600 card;
    Device device = open_device(card);
    ASSERT_TRUE(device.initialize());
    card.poke(hw::hsp_mark, 7);
    card.trace().enable(true);
    support::log::Capture capture;
    ASSERT_TRUE(device.replay_configuration(config_image(c.records)));
    EXPECT_EQ(host_writes(card), c.writes);
    EXPECT_EQ(card.peek(hw::hsp_mark), 0u);
    const auto skipped = capture.with_message("discarded captured HSP protocol writes");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(*skipped[0].field("skipped_host_sync_writes"), c.skipped);
  }
}

TEST(SimReplay, ARecordOutsideTheWindowStopsTheReplay) {
  SimulatedC600 card;
  Device device = open_device(card);
  card.trace().enable(true);
  auto stopped = device.replay_configuration(
      config_image({{0x1000, 1}, {reg::config_window_size, 2}, {0x1004, 3}}));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().display(), "invalid device data: configuration offset 0x80000");
  using Writes = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(host_writes(card), (Writes{{0x1000, 1}})) << "no clear after a failed record";
}

TEST(SimReplay, AMarkRegisterThatDoesNotClearIsNamed) {
  const std::tuple<bool, std::uint32_t, const char*> cases[] = {
      {true, 7, "invalid device data: HSP register 0x302c did not clear: observed 7"},
      {false, 0x10003, "invalid device data: HSP register 0x3030 did not clear: observed 3"},
  };
  for (const auto& [mark, value, error] : cases) {
    SimulatedC600 card;
    if (mark) {
      card.faults().mark_does_not_clear = value;
    } else {
      card.faults().sync_control_does_not_clear = value;
    }
    Device device = open_device(card);
    auto replayed = device.replay_configuration(config_image({}));
    ASSERT_FALSE(replayed);
    EXPECT_EQ(replayed.error().display(), error);
    if (mark) {
      EXPECT_EQ(card.write_count(hw::hsp_control), 0u);
    }
  }
}

TEST(SimMarks, WaitsWithZeroAndNonZeroTimeOuts) {
  SimulatedC600 card;
  Device device = open_device(card);
  card.poke(hw::hsp_mark, 0xABCD0000);
  EXPECT_TRUE(device.wait_mark(reg::hsp_mark, 0, std::chrono::nanoseconds(0)));

  card.poke(hw::hsp_mark, 4);
  auto start = card.now();
  auto zero = device.wait_mark(reg::hsp_mark, 0, std::chrono::nanoseconds(0));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().display(), "device timeout: HSP register 0x302c: expected 0, observed 4");
  EXPECT_LT(card.now() - start, std::chrono::microseconds(100)) << "one read, no sleep";

  start = card.now();
  auto ten = device.wait_mark(reg::hsp_mark, 0x10004, std::chrono::seconds(10));
  ASSERT_FALSE(ten);
  EXPECT_EQ(ten.error().display(),
            "device timeout: HSP register 0x302c: expected 65540, observed 4");
  EXPECT_GE(card.now() - start, std::chrono::seconds(10));
  EXPECT_LT(card.now() - start, std::chrono::milliseconds(10001));
}

TEST(SimMarks, WriteSyncMarkRefusals) {
  SimulatedC600 card;
  Device device = open_device(card);
  auto mark = device.write_sync_mark(ipu_driver::RegisterOffset{0x3034}, 0x10000);
  ASSERT_FALSE(mark);
  EXPECT_EQ(mark.error().display(), "invalid device data: HSP mark out of range");
  auto hsp = device.write_sync_mark(ipu_driver::RegisterOffset{0x3034}, 1);
  ASSERT_FALSE(hsp);
  EXPECT_EQ(hsp.error().display(),
            "invalid device data: 0x3034 is not an HSP synchronization control register");
  EXPECT_EQ(card.write_count(0x3034), 0u);
}

TEST(SimMarks, TheAutoloaderWaitSucceedsOnAnIdleAutoloader) {
  SimulatedC600 card;
  Device device = open_device(card);
  EXPECT_TRUE(device.wait_autoloader(std::chrono::nanoseconds(0)));
}

}  // namespace

namespace {

// The real driver leaves the card as the next user needs it; a host that
// stops halfway leaves what the card names when the device is closed.
TEST(SimDevice, TheCardNamesWhatTheHostLeftWhenTheDeviceCloses) {
  struct Case {
    const char* name;
    std::function<void(const Device&)> host;
    std::vector<std::string> violations;
  };
  const std::vector<Case> cases{
      {"a guard that restores on its way out",
       [](const Device& device) {
         auto guard = ipu_driver::ExchangeBufferGuard::create(device);
         ASSERT_TRUE(guard) << guard.error().display();
         ASSERT_TRUE(guard->restore_primary());
       },
       {}},
      {"a guard never dropped (a process that ends without unwinding)",
       [](const Device& device) {
         auto guard = ipu_driver::ExchangeBufferGuard::create(device);
         ASSERT_TRUE(guard) << guard.error().display();
         ASSERT_TRUE(guard->restore_primary());
         // Moved where no destructor runs: its restore never comes.
         alignas(ipu_driver::ExchangeBufferGuard) static std::byte
             kept[sizeof(ipu_driver::ExchangeBufferGuard)];
         new (kept) ipu_driver::ExchangeBufferGuard(std::move(*guard));
       },
       [] {
         std::vector<std::string> left;
         for (int i = 8; i < 16; ++i) {
           left.push_back(fmt::format("device closed with exchange buffer {} at 0x7fffffa, not "
                                      "its operational 0x20820a",
                                      i));
         }
         left.push_back(
             "device closed with the CCSR at 0x201, not the 0x603 it held before the loading "
             "configuration");
         return left;
       }()},
      {"a stop request the host never took back",
       [](const Device& device) {
         ASSERT_TRUE(device.write_tile_debug(support::PhysicalTile{9}, reg::tdi::stop_mask, 0x4));
       },
       {"device closed with tile 9 context 2 left stopped by the host"}},
  };
  for (const Case& c : cases) {
    SimulatedC600 card;
    {
      Device device = ready_device(card);
      // What a configuration replay leaves in the CCSR on this card.
      ASSERT_TRUE(device.write_config(reg::ccsr, 0x603));
      c.host(device);
    }
    EXPECT_EQ(card.violations(), c.violations) << c.name;
  }
}

}  // namespace
