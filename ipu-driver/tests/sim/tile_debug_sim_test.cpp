// Tile debug access on the simulated C600: the TDI protocol as the card
// checks it, and the stop-and-release rule seen from the card's registers.

#include <gtest/gtest.h>

#include "device_fixture.hpp"
#include "ipu_driver/device.hpp"
#include "ipu_driver/registers.hpp"
#include "ipu_sim/simulated_c600.hpp"
#include "sim_fixture.hpp"

namespace {

using ipu_driver::Device;
using ipu_sim::SimulatedC600;
using namespace ipu_driver_sim_test;
namespace tdi = ipu_driver::reg::tdi;
using ipu_driver_test::open_device;

// The tile as the driver names it, and as the card's test hooks do.
constexpr support::PhysicalTile tile{17};
// Derived from the same constant, so that a state set through the card's hooks is the one the
// driver reads.
constexpr std::uint32_t card_tile = tile.number();
// The offset of debug register `n` of the tile, as the card counts accesses.
constexpr std::uint32_t r(ipu_driver::TileDebugRegister n) {
  return static_cast<std::uint32_t>(ipu_driver::reg::tile_debug(tile, n));
}

TEST(SimTileDebug, ContextStatesAreTwoBitFields) {
  SimulatedC600 card;
  Device device = open_device(card);
  card.set_context_state(card_tile, 0, 0);
  card.set_context_state(card_tile, 1, 3);
  // Context n sits at bits 2n and 2n+1: state 3 of context 1 gives 3 << 2 = 0xC, and context 0
  // adds nothing.
  EXPECT_EQ(device.read_tile_debug(tile, tdi::context_states).value(), 0xCu);
  EXPECT_EQ(device.tile_context_state(tile, 0).value(), 0u);
  EXPECT_EQ(device.tile_context_state(tile, 1).value(), 3u);
  // Sixteen two-bit fields fill the 32-bit register, so 15 is the last context and 16 the first
  // one refused.
  auto beyond = device.tile_context_state(tile, 16);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().display(), "invalid device data: tile context out of range");
}

TEST(SimTileDebug, AStoppedContextIsReadWithoutStopOrRelease) {
  SimulatedC600 card;
  Device device = open_device(card);
  // State 3 already counts as stopped, so neither read below has a reason to touch the stop mask.
  card.set_context_state(card_tile, 0, 3);
  auto status = device.read_tile_context_status(tile, 0);
  ASSERT_TRUE(status) << status.error().display();
  auto pc = device.read_tile_program_counter(tile, 0);
  ASSERT_TRUE(pc) << pc.error().display();
  EXPECT_EQ(card.write_count(r(tdi::stop_mask)), 0u);
  EXPECT_EQ(card.write_count(r(tdi::release)), 0u);
  // Two reads, each taking two instructions: one fetches the register, the other moves it to the
  // debug data register.
  EXPECT_EQ(card.write_count(r(tdi::prepare)), 4u)
      << "prepared before each of the four instructions";
  // The message after << is evaluated only when the expectation fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(card.diagnostics().empty()) << card.diagnostics().front();
}

TEST(SimTileDebug, ARunningContextIsStoppedThenReleased) {
  SimulatedC600 card;
  card.latencies().stop_reads = 2;
  Device device = open_device(card);
  card.set_context_state(card_tile, 0, 1);
  auto pc = device.read_tile_program_counter(tile, 0);
  ASSERT_TRUE(pc) << pc.error().display();
  // With no other stop bit set, the first write is 0 | 1 = 1 and the second puts back 0. The
  // release that follows is what lets the context run again.
  EXPECT_EQ(card.write_count(r(tdi::stop_mask)), 2u) << "stop, then the saved mask back";
  EXPECT_EQ(card.write_count(r(tdi::release)), 1u);
  EXPECT_EQ(card.peek(r(tdi::stop_mask)), 0u);
  EXPECT_EQ(device.tile_context_state(tile, 0).value(), 1u) << "running again";
  EXPECT_TRUE(card.diagnostics().empty()) << card.diagnostics().front();
}

TEST(SimTileDebug, AStopBitAlreadyRequestedIsNotReleasedByTheHost) {
  SimulatedC600 card;
  card.latencies().stop_reads = 3;
  Device device = open_device(card);
  card.set_context_state(card_tile, 0, 1);
  // Someone else asked context 0 to stop; it has not stopped yet.
  ASSERT_TRUE(device.write_tile_debug(tile, tdi::stop_mask, 1));
  auto status = device.read_tile_context_status(tile, 0);
  ASSERT_TRUE(status) << status.error().display();
  // The count includes the test's own write above. The driver adds two, the request (1 | 1 = 1)
  // and the saved mask, so the register holds 1 throughout.
  EXPECT_EQ(card.write_count(r(tdi::stop_mask)), 3u);
  EXPECT_EQ(card.peek(r(tdi::stop_mask)), 1u) << "the saved mask, bit still set";
  // The bit was set before the driver asked, so the stop is not the driver's to undo; a release
  // here would let go a context that someone else wants held.
  EXPECT_EQ(card.write_count(r(tdi::release)), 0u);
  EXPECT_TRUE(card.diagnostics().empty()) << card.diagnostics().front();
}

TEST(SimTileDebug, FaultsOfTheInterface) {
  // The texts also steer the checks: the start of `error` decides whether the elapsed time is
  // tested, and `name` decides which final register state is expected.
  struct Case {
    const char* name;
    std::function<void(SimulatedC600&)> fault;
    const char* error;
  };
  const Case cases[] = {
      {"error code", [](SimulatedC600& c) { c.faults().tdi_error = 5; },
       "invalid device data: TDI instruction failed with status 0x5"},
      {"stays busy", [](SimulatedC600& c) { c.faults().tdi_stays_busy = true; },
       "device timeout: TDI instruction"},
      {"never stops", [](SimulatedC600& c) { c.faults().context_never_stops = true; },
       "device timeout: stopping tile context"},
  };
  for (const Case& c : cases) {
    // A fresh card for each case keeps the write counts and the stop mask of one fault out of the
    // next.
    SimulatedC600 card;
    c.fault(card);
    Device device = open_device(card);
    card.set_context_state(card_tile, 0, 1);
    // Taken after the device is open and the state is set, so the difference covers only the
    // status read.
    const auto start = card.now();
    auto status = device.read_tile_context_status(tile, 0);
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error().display(), c.error) << c.name;
    // A failed instruction is reported by its status, not by a wait running out, so only the two
    // timeouts must last at least 100 ms on the card's clock.
    if (std::string_view(c.error).starts_with("device timeout")) {
      EXPECT_GE(card.now() - start, std::chrono::milliseconds(100)) << c.name;
    }
    // The context never reached a stopped state, so there is nothing to release and the request is
    // left in place. In the other two cases the stop succeeded and only the instruction failed, so
    // the driver must still write the mask back to 0 and release once before it returns the error.
    if (std::string_view(c.name) == "never stops") {
      EXPECT_EQ(card.peek(r(tdi::stop_mask)), 1u) << "the stop request stays";
      EXPECT_EQ(card.write_count(r(tdi::release)), 0u);
    } else {
      EXPECT_EQ(card.peek(r(tdi::stop_mask)), 0u)
          << c.name << ": released after the failed instruction";
      EXPECT_EQ(card.write_count(r(tdi::release)), 1u) << c.name;
    }
  }
}

}  // namespace
