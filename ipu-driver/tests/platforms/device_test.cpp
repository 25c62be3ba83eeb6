// Device access, initialisation, replay and marks on every platform: the
// exact calls and register accesses each operation makes, the same on the
// scripted fake and on the simulated card.

#include "ipu_driver/device.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "device_fixture.hpp"
#include "ipu_driver/registers.hpp"
#include "on_every_platform.hpp"
#include "support/log.hpp"

namespace {

using ipu_driver::Device;
using ipu_driver::RegisterOffset;
using ipu_driver_platforms_test::Backend;
using ipu_driver_platforms_test::OnEveryPlatform;
using ipu_driver_test::Access;
using ipu_driver_test::config_image;
using ipu_driver_test::FakePlatform;
using ipu_driver_test::os_message;
namespace ioctl = ipu_driver::ioctl;
namespace reg = ipu_driver::reg;

// The five fixtures add nothing to their base; separate classes give each group of tests its own
// suite name and its own instantiation at the end. The base supplies `b`, the backend of the
// platform under test. A test that scripts a different state or fault for each case makes a fresh
// backend from GetParam() in every round instead, because faults and recorded calls would
// otherwise carry over to the next case.
class DeviceOpen : public OnEveryPlatform {};
class DeviceAccess : public OnEveryPlatform {};
class Initialize : public OnEveryPlatform {};
class Replay : public OnEveryPlatform {};
class Marks : public OnEveryPlatform {};

// The window's last register.
constexpr RegisterOffset last{reg::config_last_offset};

// The device lives in an inner scope, so its destructor has run by the time the complete call list
// is compared. That one list therefore fixes the order of both the acquisition and the release.
TEST_P(DeviceOpen, OpensMapsAndAttachesThenReleasesOnDrop) {
  // The capture starts before the open and outlives the device. Exactly two events at the end thus
  // also means that the release logs nothing.
  support::log::Capture capture;
  {
    auto device = Device::open(b.platform(), Backend::path());
    ASSERT_TRUE(device) << device.error().display();
    EXPECT_EQ(b.seen().open_flags, std::vector<int>{ipu_driver::device_open_flags});
    EXPECT_EQ(b.seen().requests(),
              (std::vector<unsigned long>{ioctl::attach_ipu, ioctl::set_ipu_id}));
    EXPECT_EQ(b.seen().ioctls[0].argument, 0u);
    EXPECT_EQ(b.seen().ioctls[1].argument, 0u);
    // A write to the last register reaches the card only if the mapping covers the configuration
    // window to its end, which a low offset would not show.
    ASSERT_TRUE(device->write_config(last, 0x5A5A5A5A));
    EXPECT_EQ(b.register_value(last), 0x5A5A5A5Au);
  }
  // Dropping unmaps, then closes, and sends the kernel driver nothing.
  EXPECT_EQ(
      b.seen().call_names(),
      (std::vector<std::string>{"open", "lock", "mmap", FakePlatform::ioctl_call(ioctl::attach_ipu),
                                FakePlatform::ioctl_call(ioctl::set_ipu_id), "munmap", "close"}));
  // The count is asserted, not just expected, because the lines below index into the events.
  ASSERT_EQ(capture.events().size(), 2u);
  EXPECT_EQ(capture.events()[0].message, "opening IPU device");
  EXPECT_EQ(*capture.events()[0].field("path"), "/dev/ipu0");
  EXPECT_EQ(capture.events()[1].message, "IPU device attached");
  EXPECT_EQ(*capture.events()[1].field("path"), "/dev/ipu0");
  EXPECT_EQ(b.violations(), std::vector<std::string>{});
}

// Each case lets one step of the open fail and compares the whole call list, so both a forgotten
// release and a superfluous one show up. The list grows by one acquisition from case to case, and
// the release mirrors it: no "munmap" before the mapping exists, no "close" when the open itself
// failed.
TEST_P(DeviceOpen, EveryFailureReleasesExactlyWhatWasAcquired) {
  struct Case {
    const char* name;
    // Puts the fault into the backend; it has to run before the open that is meant to meet it.
    std::function<void(Backend&)> script;
    std::string error;
    // All calls from the open to the last release, in order, not merely the failing one.
    std::vector<std::string> calls;
  };
  const std::string attach = FakePlatform::ioctl_call(ioctl::attach_ipu);
  const std::string set_id = FakePlatform::ioctl_call(ioctl::set_ipu_id);
  const std::vector<Case> cases{
      {"open fails",
       [](Backend& b) { b.fail(Backend::Call::Open, EACCES); },
       "open IPU device: " + os_message(EACCES),
       {"open"}},
      // A card held by another probe is closed again before anything
      // reaches it.
      {"held",
       [](Backend& b) { b.hold(std::nullopt); },
       "device /dev/ipu0 is held by another probe",
       {"open", "lock", "close"}},
      {"lock fails",
       [](Backend& b) { b.fail(Backend::Call::Lock, EBADF); },
       "lock IPU device: " + os_message(EBADF),
       {"open", "lock", "close"}},
      {"mmap fails",
       [](Backend& b) { b.fail(Backend::Call::Mmap, ENOMEM); },
       "map configuration BAR: " + os_message(ENOMEM),
       {"open", "lock", "mmap", "close"}},
      {"attach fails",
       [](Backend& b) { b.fail_request(ioctl::attach_ipu, EBUSY); },
       "attach IPU: " + os_message(EBUSY),
       {"open", "lock", "mmap", attach, "munmap", "close"}},
      {"set IPU ID fails",
       [](Backend& b) { b.fail_request(ioctl::set_ipu_id, EINVAL); },
       "set IPU ID: " + os_message(EINVAL),
       {"open", "lock", "mmap", attach, set_id, "munmap", "close"}},
      // A positive return is a failure too, reported with the last errno.
      {"set IPU ID returns 1",
       [](Backend& b) { b.fail_request(ioctl::set_ipu_id, EIO, 1); },
       "set IPU ID: " + os_message(EIO),
       {"open", "lock", "mmap", attach, set_id, "munmap", "close"}},
  };
  for (const Case& c : cases) {
    auto backend = ipu_driver_platforms_test::make_backend(GetParam());
    c.script(*backend);
    auto device = Device::open(backend->platform(), Backend::path());
    ASSERT_FALSE(device) << c.name;
    EXPECT_EQ(device.error().display(), c.error) << c.name;
    // Nothing is left to be dropped here: `device` holds an error, so the releases must already
    // have happened inside Device::open.
    EXPECT_EQ(backend->seen().call_names(), c.calls) << c.name;
  }
}

// The lock is tried again every 50 ms of the platform's clock. A device freed after 120 ms is
// missed at 0, 50 and 100 ms and taken at 150 ms. One more try is made when the wait runs out, so
// a device freed after exactly 1000 ms still opens with a wait of 1000 ms. A wait of zero means a
// single try and no sleep.
TEST_P(DeviceOpen, AHeldDeviceIsWaitedForOnThePlatformClock) {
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
    auto backend = ipu_driver_platforms_test::make_backend(GetParam());
    // The hold ends at an absolute time of the platform's clock, so the start has to be read
    // first.
    const auto start = backend->platform().now();
    backend->hold(start + c.free_after);
    auto device = Device::open(backend->platform(), Backend::path(), c.wait);
    EXPECT_EQ(device.has_value(), c.opens) << c.name;
    if (!device) {
      EXPECT_EQ(device.error().display(), "device /dev/ipu0 is held by another probe") << c.name;
      // The kind lets a caller tell a held device from other failures without reading the message.
      EXPECT_EQ(device.error().kind(), ipu_driver::DriverError::Kind::Held) << c.name;
      const auto names = backend->seen().call_names();
      // However many times the lock was tried, the file was opened once and must be closed once.
      EXPECT_EQ(std::count(names.begin(), names.end(), "close"), 1) << c.name;
    }
    // The comparison is exact, so nothing but the waiting may advance the clock during an open.
    EXPECT_EQ(backend->platform().now() - start, c.waited) << c.name;
  }
}

// A stop signal that arrives while the open waits for a held device ends
// the wait at once, and the device is closed again.
TEST_P(DeviceOpen, AStopSignalEndsTheWaitForAHeldDevice) {
  // The wait of 24 hours cannot run out here, so only the signal can end it. It arrives at 120 ms,
  // between the tries at 100 and 150 ms.
  const auto start = b.platform().now();
  b.hold(std::nullopt);
  b.stop_signal_at(SIGTERM, start + std::chrono::milliseconds(120));
  auto device = Device::open(b.platform(), Backend::path(), std::chrono::hours(24));
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().display(), "stopped by SIGTERM");
  EXPECT_EQ(device.error().stop_signal(), SIGTERM);
  // The time is 120 ms and not 150 ms: the signal cuts the sleep short and is not first noticed at
  // the next try.
  EXPECT_EQ(b.platform().now() - start, std::chrono::milliseconds(120));
  // Tried at 0, 50 and 100 ms; the sleep after the third try takes the
  // signal.
  EXPECT_EQ(b.seen().call_names(),
            (std::vector<std::string>{"open", "lock", "lock", "lock", "close"}));
}

TEST_P(DeviceOpen, APathWithANulByteOpensNothing) {
  // The length is given because a string_view made from the bare literal would end at the NUL. The
  // nine characters of the path, the NUL and the "x" make 11. Handed on as a C string, this path
  // would open /dev/ipu0, a different name from the one given.
  auto device = Device::open(b.platform(), std::string_view("/dev/ipu0\0x", 11));
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().display(), "invalid device data: NUL in path");
  EXPECT_TRUE(b.seen().calls.empty());
}

TEST_P(DeviceAccess, ConfigurationAccessesAreSingleWordsAtTheOffset) {
  Device device = b.open();
  // Setting and reading registers through the backend bypasses the record, so the list below holds
  // only the two accesses made by the device.
  b.set_register(last, 0xCAFEF00D);
  EXPECT_EQ(device.read_config(last).value(), 0xCAFEF00Du);
  ASSERT_TRUE(device.write_config(reg::ccsr, 0x12345678));
  EXPECT_EQ(b.register_value(reg::ccsr), 0x12345678u);
  EXPECT_EQ(b.seen().accesses,
            (std::vector<Access>{{false, last, 0xCAFEF00D}, {true, reg::ccsr, 0x12345678}}));
  // The record is emptied so that the last check speaks of the refused accesses alone.
  b.seen().forget();
  // The window size is the first offset past the window. The read further down starts one byte
  // after the last register's offset, still inside the window, but a whole word from there would
  // run over the end. Both are refused before the card is touched.
  auto refused = device.write_config(RegisterOffset{reg::config_window_size}, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid device data: configuration offset 0x80000");
  EXPECT_FALSE(device.read_config(RegisterOffset{reg::config_last_offset + 1}));
  EXPECT_TRUE(b.seen().accesses.empty());
}

// Only the upper half of the ICU's answer decides: 0x4078020E and 0x4078FFFF differ in the lower
// half and both pass, while 0x4079020E differs in the upper half and is refused. A missing answer
// gives the same error as a wrong one.
TEST_P(Initialize, RunsTheSequenceAndChecksTheKindOfTheIcuAnswer) {
  struct Case {
    std::optional<std::uint32_t> answer;  // nullopt: the ICU writes no answer
    const char* error;                    // null: accepted
  };
  const Case cases[] = {
      {0x4078020E, nullptr},
      {0x4078FFFF, nullptr},
      {0x4079020E, "invalid device data: unexpected ICU reset response"},
      {std::nullopt, "invalid device data: unexpected ICU reset response"},
  };
  for (const Case& c : cases) {
    auto backend = ipu_driver_platforms_test::make_backend(GetParam());
    Device device = backend->open();
    backend->answer_icu(c.answer);
    // The capture begins after the open, whose own two events would otherwise be counted.
    support::log::Capture capture;
    auto initialized = device.initialize();
    if (c.error == nullptr) {
      ASSERT_TRUE(initialized) << initialized.error().display();
      // The list begins with the stop of the monitoring: the requests sent by the open are not in
      // it. Monitoring is off while the mailbox is used and comes back only after the answer has
      // been accepted.
      EXPECT_EQ(backend->seen().requests(),
                (std::vector<unsigned long>{ioctl::stop_monitoring, ioctl::icu_mailbox,
                                            ioctl::start_monitoring, ioctl::accumulate_errors,
                                            ioctl::notify_reset, ioctl::set_secondary_ipu_id}));
      ASSERT_EQ(capture.events().size(), 2u);
      EXPECT_EQ(capture.events()[0].message, "initializing IPU device");
      EXPECT_EQ(capture.events()[1].message, "IPU device initialized");
    } else {
      ASSERT_FALSE(initialized);
      EXPECT_EQ(initialized.error().display(), c.error);
      // Nothing after the answer; monitoring stays stopped.
      EXPECT_EQ(backend->seen().requests(),
                (std::vector<unsigned long>{ioctl::stop_monitoring, ioctl::icu_mailbox}));
    }
    // The card takes the message for the ICU's reset request.
    EXPECT_EQ(backend->violations(), std::vector<std::string>{});
  }
}

// The steps stand in the order in which initialize() sends them. No ICU answer is scripted, so the
// steps after the mailbox are reached only because the backend's default answer is accepted.
TEST_P(Initialize, StopsAtTheFirstFailingRequest) {
  const std::pair<unsigned long, const char*> steps[] = {
      {ioctl::stop_monitoring, "stop monitoring"},
      {ioctl::icu_mailbox, "ICU mailbox transaction"},
      {ioctl::start_monitoring, "start monitoring"},
      {ioctl::accumulate_errors, "accumulate errors"},
      {ioctl::notify_reset, "notify reset"},
      {ioctl::set_secondary_ipu_id, "set secondary IPU ID"},
  };
  for (const auto& [request, operation] : steps) {
    auto backend = ipu_driver_platforms_test::make_backend(GetParam());
    Device device = backend->open();
    // The fault is set after the open, so that only the initialisation can meet it.
    backend->fail_request(request, EIO);
    auto initialized = device.initialize();
    ASSERT_FALSE(initialized) << operation;
    EXPECT_EQ(initialized.error().display(), std::string(operation) + ": " + os_message(EIO));
    // The failing request is the last one sent, which also shows that monitoring is not started
    // again on the way out.
    EXPECT_EQ(backend->seen().requests().back(), request) << "nothing is sent after " << operation;
  }
}

TEST_P(Replay, WritesRecordsInOrderSkipsHostSyncAndClearsBoth) {
  struct Case {
    std::vector<ipu_driver::ConfigurationRecord> records;
    std::vector<Access> accesses;
    const char* skipped;
  };
  // Each clear is a write of zero followed by a read-back, the mark register before the sync
  // control register. The pair of clears ends every successful replay, whatever the image holds.
  const std::vector<Access> clears{{true, reg::hsp_mark, 0},
                                   {false, reg::hsp_mark, 0},
                                   {true, reg::hsp_sync_control, 0},
                                   {false, reg::hsp_sync_control, 0}};
  // Appends the clears to the writes expected from the records; the parameter is a copy, so each
  // case builds its own list.
  const auto after = [&](std::vector<Access> writes) {
    writes.insert(writes.end(), clears.begin(), clears.end());
    return writes;
  };
  // In the last case five records lead to three writes: the two for the host-sync registers are
  // left out, and the others keep their order. Offset 0x10 is written twice, first with 1 and then
  // with 3, so repeated offsets are neither merged nor reordered.
  const Case cases[] = {
      // The 12-byte image: nothing but the two clears.
      {{}, clears, "0"},
      // A 20-byte image holding only a captured mark.
      {{{reg::hsp_mark.number(), 9}}, clears, "1"},
      {{{0x10, 1},
        {reg::hsp_mark.number(), 5},
        {reg::config_last_offset, 2},
        {reg::hsp_sync_control.number(), 6},
        {0x10, 3}},
       after({{true, RegisterOffset{0x10}, 1}, {true, last, 2}, {true, RegisterOffset{0x10}, 3}}),
       "2"},
  };
  for (const Case& c : cases) {
    auto backend = ipu_driver_platforms_test::make_backend(GetParam());
    Device device = backend->open();
    // What the last session left.
    backend->set_register(reg::hsp_mark, 7);
    support::log::Capture capture;
    ASSERT_TRUE(device.replay_configuration(config_image(c.records)));
    EXPECT_EQ(backend->seen().accesses, c.accesses);
    EXPECT_EQ(backend->register_value(reg::hsp_mark), 0u);
    ASSERT_EQ(capture.events().size(), 2u);
    EXPECT_EQ(capture.events()[0].message, "replaying device configuration");
    // The announced number counts the records of the image, including those skipped later: "5" in
    // the last case, of which "2" are then reported as skipped.
    EXPECT_EQ(*capture.events()[0].field("register_writes"), std::to_string(c.records.size()));
    EXPECT_EQ(capture.events()[1].message, "discarded captured HSP protocol writes");
    EXPECT_EQ(*capture.events()[1].field("skipped_host_sync_writes"), c.skipped);
  }
}

// The cases follow the layout of an image: eight bytes of magic, a count whose low byte is byte 8,
// then eight bytes for each record. With n records the length must be exactly 12 + 8n.
TEST_P(Replay, RefusesBadImagesBeforeAnyWrite) {
  auto wrong_magic = config_image({});
  // Changes the last byte of the magic, so a comparison that stopped early would let the image
  // through.
  wrong_magic[7] = '!';
  auto one_too_long = config_image({{0x10, 1}});
  // One record makes 20 bytes; this image has 21.
  one_too_long.push_back(0);
  const auto header = config_image({});
  auto count_too_large = config_image({{0x10, 1}});
  // The count now claims two records, which need 28 bytes, while the image still has 20.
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
  // One device serves all cases, so the single check after the loop covers every refused image.
  Device device = b.open();
  for (const auto& [image, error, announced] : cases) {
    // Each round has its own capture, so an announcement cannot be counted for the next image.
    support::log::Capture capture;
    auto replayed = device.replay_configuration(image);
    ASSERT_FALSE(replayed) << error;
    EXPECT_EQ(replayed.error().display(), error);
    if (announced == nullptr) {
      EXPECT_TRUE(capture.events().empty()) << error;
    } else {
      ASSERT_EQ(capture.events().size(), 1u) << error;
      EXPECT_EQ(capture.events()[0].message, "replaying device configuration");
      EXPECT_EQ(*capture.events()[0].field("register_writes"), announced);
    }
  }
  EXPECT_TRUE(b.seen().accesses.empty());
}

// Offsets are checked record by record during the replay, not for the whole image beforehand. The
// write of the first record therefore stays in effect when the second is refused, and the third is
// not tried.
TEST_P(Replay, ABadRecordStopsAfterTheEarlierOnes) {
  Device device = b.open();
  auto replayed = device.replay_configuration(
      config_image({{0x10, 1}, {reg::config_window_size, 2}, {0x14, 3}}));
  ASSERT_FALSE(replayed);
  EXPECT_EQ(replayed.error().display(), "invalid device data: configuration offset 0x80000");
  EXPECT_EQ(b.seen().accesses, (std::vector<Access>{{true, RegisterOffset{0x10}, 1}}))
      << "no clear after a failed record";
}

// The read-back is judged and reported by its lower 16 bits: 0xFFFF0007 is reported as 7 and
// 0x10003 as 3. An upper half that stays set does not appear in the message.
TEST_P(Replay, AHostSyncRegisterThatKeepsItsValueIsReported) {
  const std::tuple<RegisterOffset, std::uint32_t, const char*> cases[] = {
      {reg::hsp_mark, 0xFFFF0007,
       "invalid device data: HSP register 0x302c did not clear: observed 7"},
      {reg::hsp_sync_control, 0x10003,
       "invalid device data: HSP register 0x3030 did not clear: observed 3"},
  };
  for (const auto& [hsp, kept, error] : cases) {
    auto backend = ipu_driver_platforms_test::make_backend(GetParam());
    Device device = backend->open();
    backend->keep_when_cleared(hsp, kept);
    auto replayed = device.replay_configuration(config_image({}));
    ASSERT_FALSE(replayed);
    EXPECT_EQ(replayed.error().display(), error);
    // The mark register is cleared first, so when it fails no write to the sync control register
    // may follow. In the other case the first clear has already succeeded.
    if (hsp == reg::hsp_mark) {
      EXPECT_TRUE(backend->seen().writes_to(reg::hsp_sync_control).empty())
          << "the second register is not touched";
    }
  }
}

// The first case is wrong in both arguments, and the error names the mark: that is how the order
// of the checks becomes visible. The second has a valid mark and fails on the register alone.
TEST_P(Marks, WriteSyncMarkChecksTheMarkFirstThenTheRegister) {
  Device device = b.open();
  const std::tuple<std::uint32_t, std::uint32_t, const char*> cases[] = {
      {0x3034, 0x10000, "invalid device data: HSP mark out of range"},
      {0x3034, 1, "invalid device data: 0x3034 is not an HSP synchronization control register"},
  };
  for (const auto& [hsp, mark, error] : cases) {
    auto written = device.write_sync_mark(RegisterOffset{hsp}, mark);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(), error);
  }
  EXPECT_TRUE(b.seen().accesses.empty());
  // The largest mark is itself allowed. Each mark is read back after it is written, here as in
  // set_mark.
  ASSERT_TRUE(device.write_sync_mark(reg::hsp_sync_control, reg::hsp_mark_max));
  ASSERT_TRUE(device.set_mark(3));
  EXPECT_EQ(b.seen().accesses,
            (std::vector<Access>{{true, reg::hsp_sync_control, reg::hsp_mark_max},
                                 {false, reg::hsp_sync_control, reg::hsp_mark_max},
                                 {true, reg::hsp_mark, 3},
                                 {false, reg::hsp_mark, 3}}));
}

TEST_P(Marks, WaitMarkComparesTheLowHalfOnly) {
  Device device = b.open();
  support::log::Capture capture;
  // The upper half is set to a value other than zero, so comparing the full word with 0 would
  // fail. The log, too, shows only the lower half.
  b.set_register(reg::hsp_mark, 0xABCD0000);
  ASSERT_TRUE(device.wait_mark(reg::hsp_mark, 0, std::chrono::seconds(0)));
  EXPECT_EQ(b.seen().reads_of(reg::hsp_mark), 1);
  ASSERT_EQ(capture.events().size(), 2u);
  EXPECT_EQ(support::log::format_event(capture.events()[0]),
            "TRACE waiting for HSP mark register=0x302c expected=0 timeout_ms=0");
  EXPECT_EQ(support::log::format_event(capture.events()[1]),
            "TRACE observed HSP mark register=0x302c observed=0");
}

// The register holds 5 throughout, so no case can succeed. Reads end at 1, 102, 203 µs and so on,
// 101 µs apart. With 1 ms the tenth ends at 910 µs, before the deadline, and the eleventh at 1011
// µs, after it. With 10 s the same count gives 99011 reads.
TEST_P(Marks, WaitMarkTimesOutAtTheDeadline) {
  struct Case {
    std::uint32_t expected;
    std::chrono::nanoseconds timeout;
    int reads;  // with 1 µs a read and 100 µs a sleep
  };
  const Case cases[] = {
      // A zero time-out reads once, and does not sleep.
      {0, std::chrono::nanoseconds(0), 1},
      // 1 ms: reads at 1, 102, ... until the clock passes the deadline.
      {0, std::chrono::milliseconds(1), 11},
      // A mark above 16 bits is never observed.
      {0x10005, std::chrono::milliseconds(1), 11},
      {0x10005, std::chrono::seconds(10), 99011},
  };
  for (const Case& c : cases) {
    auto backend = ipu_driver_platforms_test::make_backend(GetParam());
    Device device = backend->open();
    backend->set_register(reg::hsp_mark, 5);
    const auto start = backend->platform().now();
    auto waited = device.wait_mark(reg::hsp_mark, c.expected, c.timeout);
    ASSERT_FALSE(waited);
    // The expected mark is printed in full: 0x10005 appears as 65541. Its lower half equals the
    // observed 5, but the expected value is not cut to 16 bits before the comparison.
    EXPECT_EQ(
        waited.error().display(),
        fmt::format("device timeout: HSP register 0x302c: expected {}, observed 5", c.expected));
    EXPECT_EQ(backend->seen().reads_of(reg::hsp_mark), c.reads);
    EXPECT_GE(backend->platform().now() - start, c.timeout);
    // A read that ends just before the deadline is followed by one sleep and one more read, 101 µs
    // together; the wait may overrun by no more than that.
    EXPECT_LT(backend->platform().now() - start, c.timeout + std::chrono::microseconds(102));
    if (c.timeout == std::chrono::nanoseconds(0)) {
      EXPECT_TRUE(backend->seen().sleeps.empty());
    }
    for (auto sleep : backend->seen().sleeps) EXPECT_EQ(sleep, std::chrono::microseconds(100));
  }
}

TEST_P(Marks, TheAutoloaderWaitSucceedsOnAnIdleAutoloader) {
  Device device = b.open();
  // A zero time-out still leaves room for one look at the state, so an idle autoloader counts as
  // success and not as a time-out.
  EXPECT_TRUE(device.wait_autoloader(std::chrono::nanoseconds(0)));
}

}  // namespace

// A TEST_P suite runs only once it is instantiated, so a new fixture needs its own line here.
INSTANTIATE_ON_EVERY_PLATFORM(DeviceOpen);
INSTANTIATE_ON_EVERY_PLATFORM(DeviceAccess);
INSTANTIATE_ON_EVERY_PLATFORM(Initialize);
INSTANTIATE_ON_EVERY_PLATFORM(Replay);
INSTANTIATE_ON_EVERY_PLATFORM(Marks);
