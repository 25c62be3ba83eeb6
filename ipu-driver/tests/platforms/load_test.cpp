// Host buffers, the exchange-buffer guard and the load on every platform:
// the registers the guard holds and restores, the marks, the failures of
// the device side and the order of the release, the same on the scripted
// fake and on the simulated card.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "device_fixture.hpp"
#include "ipu_driver/exchange_buffer.hpp"
#include "ipu_driver/host_buffer.hpp"
#include "ipu_driver/loader.hpp"
#include "ipu_driver/registers.hpp"
#include "ipu_sim/simulated_c600.hpp"
#include "on_every_platform.hpp"
#include "sim_fixture.hpp"

namespace {

using ipu_driver::Device;
using ipu_driver::Loader;
using ipu_driver_platforms_test::Backend;
using ipu_driver_platforms_test::OnEveryPlatform;
using ipu_driver_platforms_test::PlatformKind;
using ipu_driver_sim_test::signed_bootloader;
using ipu_driver_sim_test::trapping_application;
using ipu_driver_test::Access;
using ipu_driver_test::FakePlatform;
namespace ioctl = ipu_driver::ioctl;
namespace reg = ipu_driver::reg;
namespace xb = ipu_driver::xb;

// Two of these fixtures bear the names of driver types and hide them within this namespace. The
// tests therefore write ipu_driver::ExchangeBufferGuard and ipu_driver::HostBuffer in full,
// whereas Device and Loader have no such clash.
class ExchangeBufferGuard : public OnEveryPlatform {};
class HostBuffer : public OnEveryPlatform {};
class Load : public OnEveryPlatform {};

// The operational value of exchange buffer `i`.
std::uint32_t operational(std::uint32_t i) { return i < 8 ? 0x2u : 0x20820Au; }

// Whether `calls` ends with `tail`.
bool ends_with(const std::vector<std::string>& calls, const std::vector<std::string>& tail) {
  // The comparison runs backwards from both ends, and the size check before it keeps it from
  // running past the start of `calls`. An empty tail matches anything, so a case that expects no
  // particular calls passes here.
  return calls.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), calls.rbegin());
}

TEST_P(ExchangeBufferGuard, HoldsTheLoadingConfigurationAndRestoresIt) {
  Device device = b.open();
  // All bits are set so that the guard's change can be seen exactly: 0xFFFFFFFF becomes
  // 0xFFFFFBFD, which means that bits 1 and 10 are cleared and the rest are kept.
  b.set_register(reg::ccsr, 0xFFFFFFFF);
  {
    auto guard = ipu_driver::ExchangeBufferGuard::create(device);
    ASSERT_TRUE(guard);
    EXPECT_EQ(guard->saved_ccsr(), 0xFFFFFFFFu);
    EXPECT_EQ(b.register_value(reg::ccsr), 0xFFFFFBFDu);
    for (std::uint32_t i = 0; i < 16; ++i) {
      EXPECT_EQ(b.register_value(xb::address(i)), 0x7FFFFFAu) << i;
      // The guard already knows the values it will put back. The accesses counted below include no
      // read of an exchange buffer, so these values do not come from the registers.
      EXPECT_EQ(guard->operational()[i], operational(i)) << i;
    }
    // Creation: CCSR read, sixteen writes, CCSR write and read-back.
    const std::vector<Access>& accesses = b.seen().accesses;
    // One read, sixteen buffer writes and two accesses to the CCSR make 19. Index 0 is the read, 1
    // to 16 are the buffers, and 17 and 18 are the write and its read-back.
    ASSERT_EQ(accesses.size(), 19u);
    EXPECT_EQ(accesses.front(), (Access{false, reg::ccsr, 0xFFFFFFFF}));
    EXPECT_EQ(accesses[17], (Access{true, reg::ccsr, 0xFFFFFBFD}));
    EXPECT_EQ(accesses[18], (Access{false, reg::ccsr, 0xFFFFFBFD}));

    // Only the first eight buffers go back to their operational value. The other eight and the
    // CCSR keep the loading configuration until the guard is dropped or restore_all() is called.
    ASSERT_TRUE(guard->restore_primary());
    for (std::uint32_t i = 0; i < 16; ++i) {
      EXPECT_EQ(b.register_value(xb::address(i)), i < 8 ? 0x2u : 0x7FFFFFAu) << i;
    }
    EXPECT_EQ(b.register_value(reg::ccsr), 0xFFFFFBFDu);
  }
  // Dropping the guard restores everything.
  for (std::uint32_t i = 0; i < 16; ++i) {
    EXPECT_EQ(b.register_value(xb::address(i)), operational(i)) << i;
  }
  EXPECT_EQ(b.register_value(reg::ccsr), 0xFFFFFFFFu);
  // The CCSR comes last, after the buffers, and its write is read back here as well.
  EXPECT_EQ(b.seen().accesses.back(), (Access{false, reg::ccsr, 0xFFFFFFFF}));
}

TEST_P(ExchangeBufferGuard, RestoreAllWritesEveryBufferThenTheControlWord) {
  Device device = b.open();
  // This value has neither bit 1 nor bit 10 set, the two that the guard clears. Restoring by
  // setting those bits would give 0x1636, so the saved word itself has to be written back.
  b.set_register(reg::ccsr, 0x1234);
  auto guard = ipu_driver::ExchangeBufferGuard::create(device);
  ASSERT_TRUE(guard);
  // Forgets the accesses of the creation, so that the list below is that of restore_all() alone.
  b.seen().forget();
  ASSERT_TRUE(guard->restore_all());
  std::vector<Access> expected;
  for (std::uint32_t i = 0; i < 16; ++i) expected.push_back({true, xb::address(i), operational(i)});
  expected.push_back({true, reg::ccsr, 0x1234});
  expected.push_back({false, reg::ccsr, 0x1234});
  // Compared while the guard still exists, so whatever its destructor does is not part of the
  // list.
  EXPECT_EQ(b.seen().accesses, expected);
}

TEST_P(HostBuffer, AnAttachedBufferIsDetachedThenUnmapped) {
  Device device = b.open();
  {
    auto buffer = ipu_driver::HostBuffer::create(b.platform(), 1 << 20);
    ASSERT_TRUE(buffer) << buffer.error().display();
    // The attachment is declared after the buffer and is therefore destroyed before it. The other
    // way round, the memory would be unmapped while the kernel driver still had it attached.
    auto attachment =
        ipu_driver::BufferAttachment::create(device, 0, buffer->data(), buffer->size());
    ASSERT_TRUE(attachment) << attachment.error().display();
  }
  EXPECT_EQ(b.seen().requests(),
            (std::vector<unsigned long>{ioctl::attach_host_buffer, ioctl::detach_host_buffer}));
  EXPECT_TRUE(ends_with(b.seen().call_names(),
                        {FakePlatform::ioctl_call(ioctl::detach_host_buffer), "unmap_anonymous"}));
  EXPECT_EQ(b.violations(), std::vector<std::string>{});
}

// A batch is 64 tiles. 63 and 65 miss that by one on either side; 2112 is 33 whole batches, one
// more than the loader's limit of 2048 tiles, and is refused with the same message.
TEST_P(Load, TileCountsThatAreNotWholeBatchesAreRefusedBeforeAnyCall) {
  for (std::size_t tiles : {std::size_t{63}, std::size_t{65}, std::size_t{2112}}) {
    auto backend = ipu_driver_platforms_test::make_backend(GetParam());
    Device device = backend->ready();
    auto loaded = Loader::create(device, signed_bootloader())->load(trapping_application(tiles), 0);
    ASSERT_FALSE(loaded) << tiles;
    EXPECT_EQ(loaded.error().display(),
              "invalid device data: tile count is not complete loader batches");
    EXPECT_TRUE(backend->seen().accesses.empty());
    EXPECT_TRUE(backend->seen().calls.empty());
  }
  Device device = b.ready();
  // Zero tiles would pass a mere check for multiples of 64, so an empty application is refused
  // separately, with an error of the package and not of the device data.
  auto loaded = Loader::create(device, signed_bootloader())->load(ipu_package::Application{}, 0);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(), "package error: invalid package: application has no tiles");
  EXPECT_TRUE(b.seen().accesses.empty());
}

// The marks the host wrote, the final one last.
std::vector<std::uint32_t> marks(Backend& backend) {
  std::vector<std::uint32_t> values;
  for (const Access& a : backend.seen().writes_to(reg::hsp_mark)) {
    // Writes of zero are clears of the register, not marks, and would disturb the comparison with
    // the expected sequence.
    if (a.value != 0) values.push_back(a.value);
  }
  return values;
}

// The host writes a 1 for each batch, another 1 for the execute sentinel, and then the final mark.
// 1472 tiles are 23 batches, hence 24 ones followed by 23. A final mark of 0 selects the batch
// count; 7 is written as given.
TEST_P(Load, TheFinalMarkIsTheBatchCountOrTheOneGiven) {
  const auto ones = [](std::size_t n, std::uint32_t last) {
    std::vector<std::uint32_t> values(n, 1);
    values.push_back(last);
    return values;
  };
  const std::tuple<std::size_t, std::uint32_t, std::vector<std::uint32_t>> cases[] = {
      {64, 0, {1, 1, 1}},
      {64, 7, {1, 1, 7}},
      {1472, 0, ones(24, 23)},
      // The most the loader takes, more than the card has.
      {2048, 0, ones(33, 32)},
  };
  for (const auto& [tiles, final_mark, written] : cases) {
    // Skipped on the simulated card, which has fewer tiles; the scripted fake still covers the
    // loader's upper limit.
    if (GetParam() == PlatformKind::Card && tiles > ipu_sim::tile_count) continue;
    auto backend = ipu_driver_platforms_test::make_backend(GetParam());
    Device device = backend->ready();
    auto loaded =
        Loader::create(device, signed_bootloader())->load(trapping_application(tiles), final_mark);
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(marks(*backend), written) << tiles << " " << final_mark;
    EXPECT_EQ(backend->violations(), std::vector<std::string>{});
  }
}

// An image is taken in frames of 992 bytes from address 0x4c010. 643 frames are 637856 bytes and
// end at exactly 0xe7bb0, the limit named in the error. A single byte more rounds up to 644
// frames. That case changes only memory_size and not the data, so the frame count follows the size
// in memory.
TEST_P(Load, ImagesThatTheBootloaderCannotTakeAreRefused) {
  struct Case {
    const char* name;
    std::function<void(ipu_package::Application&)> change;
    // An empty string means that the load has to succeed.
    std::string error;
  };
  const std::vector<Case> cases{
      {"643 frames fit",
       [](ipu_package::Application& app) {
         app.tiles[3].segments[0].data.resize(643 * 992);
         app.tiles[3].segments[0].memory_size = 643 * 992;
       },
       ""},
      {"644 frames",
       [](ipu_package::Application& app) { app.tiles[3].segments[0].memory_size = 643 * 992 + 1; },
       "invalid device data: tile 3 application image needs 644 frames, but the secondary "
       "loader accepts at most 643; image ends beyond 0xe7bb0"},
      {"starts at 0x4c000",
       [](ipu_package::Application& app) {
         // The segment is appended behind the existing ones and still becomes the start of the
         // tile: the lowest address counts, not the first entry. 0x4C000 is the 311296 in the
         // message.
         app.tiles[5].segments.push_back({0x4C000, 0, {}, 3});
       },
       "invalid device data: tile 5 begins at Some(311296), not secondary-loader address 0x4c010"},
      {"no segments", [](ipu_package::Application& app) { app.tiles[9].segments.clear(); },
       "invalid device data: tile 9 begins at None, not secondary-loader address 0x4c010"},
  };
  for (const Case& c : cases) {
    auto backend = ipu_driver_platforms_test::make_backend(GetParam());
    Device device = backend->ready();
    ipu_package::Application app = trapping_application(64);
    c.change(app);
    auto loaded = Loader::create(device, signed_bootloader())->load(app, 0);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful load.
      EXPECT_TRUE(loaded) << c.name << ": " << loaded.error().display();
      continue;
    }
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().display(), c.error) << c.name;
    // The refusal comes before the first mark, yet after the host buffer has been attached. That
    // is why the detach and the unmapping are counted below: each must happen exactly once on this
    // path too.
    EXPECT_TRUE(marks(*backend).empty()) << c.name;
    const auto names = backend->seen().call_names();
    EXPECT_EQ(
        std::count(names.begin(), names.end(), FakePlatform::ioctl_call(ioctl::detach_host_buffer)),
        1)
        << c.name;
    EXPECT_EQ(std::count(names.begin(), names.end(), "unmap_anonymous"), 1) << c.name;
  }
}

// Each step of the device side failing in turn: the load names the step,
// has waited its whole time-out, and releases what it acquired in order:
// the guard restores the exchange buffers and the CCSR first, then the
// buffer is detached, then unmapped.
TEST_P(Load, AFailureOfTheDeviceSideNamesItsStepAndReleasesInOrder) {
  // With two batches the host writes the marks 1, 1, 1 and 2. withhold_answer() counts them from
  // 0: 1 is the second batch, 2 the sentinel and 3 the final mark, which is why the last case
  // observes 2.
  constexpr std::size_t batches = 2;
  struct Case {
    const char* name;
    std::function<void(Backend&)> fault;
    const char* error;  // the start of it
    // The wait that the failing step must use up in full; zero for a request that is refused at
    // once.
    std::chrono::seconds timeout;
    bool guard;  // the guard had been created
    // The end of the call list, where the release shows. It is empty for the autoloader cases,
    // which fail before any host buffer exists.
    std::vector<std::string> last_calls;
    std::size_t descriptors = 0;  // a stuck job: the job descriptors written, none after it
  };
  const std::string attach = FakePlatform::ioctl_call(ioctl::attach_host_buffer);
  const std::string detach = FakePlatform::ioctl_call(ioctl::detach_host_buffer);
  const std::vector<Case> cases{
      {"stuck autoloader job 1",
       [](Backend& b) { b.stick_autoloader(1); },
       "device timeout: hardware autoloader",
       std::chrono::seconds(2),
       false,
       {},
       1},
      {"stuck autoloader job 2",
       [](Backend& b) { b.stick_autoloader(2); },
       "device timeout: hardware autoloader",
       std::chrono::seconds(2),
       false,
       {},
       2},
      {"attach refused",
       [](Backend& b) { b.fail_request(ioctl::attach_host_buffer, ENOMEM); },
       "attach host buffer: ",
       std::chrono::seconds(0),
       false,
       {attach, "unmap_anonymous"}},
      {"batch 1",
       [](Backend& b) { b.withhold_answer(1, batches); },
       "device timeout: bootloader batch 1: device timeout: HSP register 0x302c: expected 0, "
       "observed 1",
       std::chrono::seconds(10),
       true,
       {detach, "unmap_anonymous"}},
      {"before sentinel",
       [](Backend& b) { b.raise_mark_after_last_batch(batches); },
       "device timeout: before execute sentinel: device timeout: HSP register 0x302c: expected 0, "
       "observed 1",
       std::chrono::seconds(10),
       true,
       {detach, "unmap_anonymous"}},
      {"sentinel",
       [](Backend& b) { b.withhold_answer(batches, batches); },
       "device timeout: execute sentinel: device timeout: HSP register 0x302c: expected 0, "
       "observed 1",
       std::chrono::seconds(10),
       true,
       {detach, "unmap_anonymous"}},
      {"initial sync",
       [](Backend& b) { b.withhold_answer(batches + 1, batches); },
       "device timeout: application initial sync: device timeout: HSP register 0x302c: expected "
       "0, observed 2",
       std::chrono::seconds(10),
       true,
       {detach, "unmap_anonymous"}},
  };
  for (const Case& c : cases) {
    auto backend = ipu_driver_platforms_test::make_backend(GetParam());
    c.fault(*backend);
    Device device = backend->ready();
    // Both bits that the guard clears are set beforehand, so a CCSR that was not restored would
    // differ from this value.
    backend->set_register(reg::ccsr, 0x402);
    const auto start = backend->platform().now();
    auto loaded =
        Loader::create(device, signed_bootloader())->load(trapping_application(64 * batches), 0);
    ASSERT_FALSE(loaded) << c.name;
    // Only the start is compared, because the refused attach goes on with the system's text for
    // the error.
    EXPECT_TRUE(loaded.error().display().starts_with(c.error))
        << c.name << ": " << loaded.error().display();
    const auto waited = backend->platform().now() - start;
    EXPECT_GE(waited, c.timeout) << c.name;
    // The 10 ms leave room for the work before and after the wait, but not for a second time-out.
    EXPECT_LT(waited, c.timeout + std::chrono::milliseconds(10)) << c.name;
    const auto names = backend->seen().call_names();
    EXPECT_TRUE(ends_with(names, c.last_calls)) << c.name;
    if (c.descriptors != 0) {
      EXPECT_TRUE(names.empty()) << c.name << ": no host buffer before the bootloader is in";
      // Job 1 stuck means one descriptor written, job 2 stuck means two: the loader waits for each
      // job before it starts the next.
      EXPECT_EQ(backend->seen().writes_to(reg::autoloader_descriptor).size(), c.descriptors)
          << c.name;
    }
    if (c.guard) {
      EXPECT_EQ(loaded.error().kind(), ipu_driver::DriverError::Kind::Timeout) << c.name;
      EXPECT_EQ(backend->register_value(reg::ccsr), 0x402u) << c.name;
      for (std::uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(backend->register_value(xb::address(i)), operational(i)) << c.name << " " << i;
      }
      // The guard's last write comes before the detach.
      const std::vector<Access>& accesses = backend->seen().accesses;
      // Register accesses and platform calls are recorded in separate lists; `after_accesses`
      // links them by giving the number of accesses made before a call. The index of the last CCSR
      // write must be below that number: a write at index 40 needs at least 41 accesses before the
      // detach.
      std::size_t last_ccsr_write = 0;
      for (std::size_t i = 0; i < accesses.size(); ++i) {
        if (accesses[i].write && accesses[i].offset == reg::ccsr) last_ccsr_write = i;
      }
      const auto& calls = backend->seen().calls;
      // The call before the last is the detach, as the comparison with last_calls has already
      // established.
      EXPECT_LT(last_ccsr_write, calls[calls.size() - 2].after_accesses) << c.name;
    } else {
      // Without a guard no exchange buffer may have been written at all, so there is nothing to
      // restore.
      for (std::uint32_t i = 0; i < 16; ++i) {
        EXPECT_TRUE(backend->seen().writes_to(xb::address(i)).empty()) << c.name << " " << i;
      }
    }
  }
}

// A stop signal is no fault of the device: the load passes it on as it is,
// not as a time-out of its phase, and releases everything in order.
TEST_P(Load, AStopSignalInAMarkWaitEndsTheLoadUnwrapped) {
  Device device = b.ready();
  b.set_register(reg::ccsr, 0x402);
  // The second of two batches gets no answer, which leaves the load in a mark wait of 10 s. The
  // signal at 3 s falls well inside it.
  b.withhold_answer(1, 2);
  const auto start = b.platform().now();
  b.stop_signal_at(SIGTERM, start + std::chrono::seconds(3));
  auto loaded = Loader::create(device, signed_bootloader())->load(trapping_application(128), 0);
  ASSERT_FALSE(loaded);
  // The message has no prefix such as "bootloader batch 1", and the kind is not Timeout, so a
  // caller can tell a requested stop from a failing card.
  EXPECT_EQ(loaded.error().display(), "stopped by SIGTERM");
  EXPECT_EQ(loaded.error().kind(), ipu_driver::DriverError::Kind::Stopped);
  // Stopped at 3 s; the release's register accesses follow.
  EXPECT_GE(b.platform().now() - start, std::chrono::seconds(3));
  EXPECT_LT(b.platform().now() - start, std::chrono::seconds(3) + std::chrono::milliseconds(1));
  // The guard's restoration still has to run to its end although a stop was requested; otherwise
  // the card would be left in the loading configuration.
  EXPECT_EQ(b.register_value(reg::ccsr), 0x402u);
  for (std::uint32_t i = 0; i < 16; ++i) {
    EXPECT_EQ(b.register_value(xb::address(i)), operational(i)) << i;
  }
  EXPECT_TRUE(ends_with(b.seen().call_names(),
                        {FakePlatform::ioctl_call(ioctl::detach_host_buffer), "unmap_anonymous"}));
}

}  // namespace

// As every suite here is parameterised by platform, each needs this line for its tests to run.
INSTANTIATE_ON_EVERY_PLATFORM(ExchangeBufferGuard);
INSTANTIATE_ON_EVERY_PLATFORM(HostBuffer);
INSTANTIATE_ON_EVERY_PLATFORM(Load);
