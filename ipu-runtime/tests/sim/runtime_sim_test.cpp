// The runtime facade on the simulated C600: what open leaves behind on each
// failure, and the application's configuration writes after the load.

#include <gtest/gtest.h>

#include <cerrno>

#include "device_fixture.hpp"
#include "ipu_driver/registers.hpp"
#include "ipu_runtime/runtime.hpp"
#include "ipu_sim/hardware.hpp"
#include "ipu_sim/simulated_c600.hpp"
#include "sim_fixture.hpp"

namespace {

using ipu_runtime::Runtime;
using ipu_sim::SimulatedC600;
using ipu_sim::Transaction;
namespace hw = ipu_sim::hw;
using namespace ipu_driver_sim_test;
using ipu_driver_test::config_image;
using ipu_driver_test::os_message;

// Looks for a signal-mask call in the recorded trace, whether or not the call succeeded: the
// refused-mask case below also expects true.
bool mask_changed(SimulatedC600& card) {
  for (const Transaction& t : card.trace().transactions()) {
    if (t.kind == Transaction::Kind::SignalMask) return true;
  }
  return false;
}

// The image holds two writes that end differently: 0x1000 keeps 0xAB, while the mark register
// reads 0 after open although the image gives it 1.
TEST(SimRuntime, OpensInitialisesAndConfigures) {
  SimulatedC600 card;
  auto runtime = Runtime::open(
      card, "/dev/ipu0", config_image({{0x1000, 0xAB}, {ipu_driver::reg::hsp_mark.number(), 1}}));
  ASSERT_TRUE(runtime) << runtime.error().display();
  EXPECT_EQ(card.peek(0x1000), 0xABu);
  EXPECT_EQ(card.peek(hw::hsp_mark), 0u);
  EXPECT_EQ(runtime->device().read_config(ipu_driver::RegisterOffset{0x1000}).value(), 0xABu);
  // The runtime is still in scope, so its device must still be open.
  EXPECT_TRUE(card.release().device_open);
}

TEST(SimRuntime, FailuresWhileOpeningLeaveNoOpenDevice) {
  // One way for open to fail. `fault` prepares the card before the call, `error` is the full text
  // with its prefix, and `opens` is 0 when the failure comes before the device is opened.
  struct Case {
    const char* name;
    std::function<void(SimulatedC600&)> fault;
    std::string path;
    std::vector<std::uint8_t> image;
    std::string error;
    std::uint32_t opens;
  };
  // The cases go backwards through open: replay, initialise, device open, signal mask. The NUL
  // path passes its length, 10, for nine characters and the NUL; built from the literal alone, the
  // string would stop at the NUL and name the ordinary device.
  const std::vector<Case> cases{
      {"replay fails",
       [](SimulatedC600&) {},
       "/dev/ipu0",
       {'I', 'P', 'U'},
       "driver error: invalid device data: bad configuration image",
       1},
      {"initialise fails", [](SimulatedC600& c) { c.faults().icu_answer = 0x4079020E; },
       "/dev/ipu0", config_image({}),
       "driver error: invalid device data: unexpected ICU reset response", 1},
      {"NUL in the path", [](SimulatedC600&) {}, std::string("/dev/ipu0\0", 10), config_image({}),
       "driver error: invalid device data: NUL in path", 0},
      {"mask refused",
       [](SimulatedC600& c) {
         // The errno injected here has to match the one given to os_message in the expected text.
         c.faults().call_failures.push_back({ipu_sim::PlatformCall::SignalMask, EINVAL});
       },
       "/dev/ipu0", config_image({}),
       "driver error: block device interrupt signals: " + os_message(EINVAL), 0},
  };
  for (const Case& c : cases) {
    SimulatedC600 card;
    // Recording starts before open, because the mask call checked at the end of the loop is open's
    // first step.
    card.trace().enable(true);
    c.fault(card);
    auto runtime = Runtime::open(card, c.path, c.image);
    ASSERT_FALSE(runtime) << c.name;
    EXPECT_EQ(runtime.error().display(), c.error) << c.name;
    // The prefix "driver error: " is 14 characters long, so the rest is what the wrapped driver
    // error must display by itself.
    EXPECT_EQ(runtime.error().source()->display(), c.error.substr(14)) << c.name;
    EXPECT_EQ(card.release().opens, c.opens) << c.name;
    EXPECT_FALSE(card.release().device_open) << c.name;
    // Without an open there is nothing to release, so this check covers the first two cases.
    if (c.opens != 0) {
      EXPECT_TRUE(card.released_cleanly()) << c.name;
    }
    EXPECT_TRUE(mask_changed(card)) << c.name << ": signals are blocked first";
  }
}

// The order is checked twice: by the card, which refuses early writes, and by comparing positions
// in the trace.
TEST(SimRuntime, LoadAppliesTheConfigurationWritesOnlyAfterTheInitialSync) {
  SimulatedC600 card;
  // Handed the configuration, the card refuses a write outside it before the
  // application's initial synchronisation.
  card.expect_configuration(config_image({{0x1000, 0xAB}}));
  auto runtime = Runtime::open(card, "/dev/ipu0", config_image({{0x1000, 0xAB}}));
  ASSERT_TRUE(runtime);
  ipu_package::Application app = trapping_application(64);
  // Neither offset is in the image, which holds only 0x1000, so the card would refuse both if they
  // came too early.
  app.device_config_writes = {{0x4000, 1}, {0x4004, 2}};
  card.trace().enable(true);
  ASSERT_TRUE(runtime->load(app, signed_bootloader(), 0));
  EXPECT_EQ(card.peek(0x4000), 1u);
  EXPECT_EQ(card.peek(0x4004), 2u);
  // The last mark the host wrote comes before the first configuration write.
  std::size_t final_mark = 0;
  // Zero also means "not seen": if 0x4000 were never written, the comparison below would be
  // against 0 and fail.
  std::size_t first_config = 0;
  const auto& trace = card.trace().transactions();
  for (std::size_t i = 0; i < trace.size(); ++i) {
    if (trace[i].kind != Transaction::Kind::Write) continue;
    // Overwritten at each mark, so the last one wins, while the next line keeps the first write to
    // 0x4000.
    if (trace[i].address == hw::hsp_mark) final_mark = i;
    if (trace[i].address == 0x4000 && first_config == 0) first_config = i;
  }
  EXPECT_LT(final_mark, first_config);
  // The loader is destroyed inside load, before the configuration writes, so its buffers must be
  // detached by now.
  EXPECT_EQ(card.release().attached_buffers, 0u);
  EXPECT_TRUE(card.exchange_restored());
  EXPECT_EQ(card.violations(), std::vector<std::string>{});
}

TEST(SimRuntime, ApplicationsWithoutConfigurationWritesWriteNothingAfterTheLoad) {
  SimulatedC600 card;
  auto runtime = Runtime::open(card, "/dev/ipu0", config_image({}));
  ASSERT_TRUE(runtime);
  card.trace().enable(true);
  ASSERT_TRUE(runtime->load(trapping_application(64), signed_bootloader(), 0));
  const auto& trace = card.trace().transactions();
  // Both positions count writes only; other transactions are skipped, so reads after the load do
  // not move them.
  std::size_t last_write = 0;
  std::size_t final_mark = 0;
  for (std::size_t i = 0; i < trace.size(); ++i) {
    if (trace[i].kind != Transaction::Kind::Write) continue;
    last_write = i;
    if (trace[i].address == hw::hsp_mark) final_mark = i;
  }
  // After the final mark only the guard's restore (sixteen buffers and the
  // CCSR, twice) reaches the card.
  std::size_t after = 0;
  // The range includes last_write itself and leaves out the mark. If the mark were the last write,
  // the loop would not run and the count would be 0.
  for (std::size_t i = final_mark + 1; i <= last_write; ++i) {
    after += trace[i].kind == Transaction::Kind::Write;
  }
  // 17 writes per restore, 34 in all; one configuration write sent after the load would make it
  // 35.
  EXPECT_EQ(after, 2u * 17);
}

TEST(SimRuntime, AFailingConfigurationWriteIsReportedWithTheApplicationRunning) {
  SimulatedC600 card;
  auto runtime = Runtime::open(card, "/dev/ipu0", config_image({}));
  ASSERT_TRUE(runtime);
  ipu_package::Application app = trapping_application(64);
  // The middle offset equals the window size, 0x80000 in the expected text, so it is the first one
  // past the end. It sits between two valid writes to show what happens on either side of a
  // failure.
  app.device_config_writes = {{0x4000, 1}, {ipu_driver::reg::config_window_size, 2}, {0x4008, 3}};
  auto loaded = runtime->load(app, signed_bootloader(), 0);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(),
            "driver error: invalid device data: configuration offset 0x80000");
  EXPECT_EQ(card.peek(0x4000), 1u);
  EXPECT_EQ(card.write_count(0x4008), 0u);
  // All 64 tiles of the application have started: a failed configuration write does not undo the
  // load.
  EXPECT_EQ(card.load_record().tiles_started, 64u);
  EXPECT_EQ(runtime->device().tile_context_state(support::PhysicalTile{0}, 0).value(), 3u);
}

TEST(SimRuntime, LoadErrorsArriveBehindTheDriverPrefix) {
  SimulatedC600 card;
  auto runtime = Runtime::open(card, "/dev/ipu0", config_image({}));
  ASSERT_TRUE(runtime);
  // A single byte cannot be an ELF file, so load fails on the bootloader. Only the start of the
  // text is compared, leaving the ELF error's own wording free to change.
  const std::vector<std::uint8_t> junk{'x'};
  auto loaded = runtime->load(trapping_application(64), junk, 0);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().display().starts_with("driver error: ELF error: "))
      << loaded.error().display();
}

}  // namespace
