// Tile debug access on every platform: the TDI register protocol, the
// stop-and-release rule and the waits, as the host's writes show them on
// the scripted fake and on the simulated card alike.

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <string>

#include "ipu_driver/device.hpp"
#include "ipu_driver/registers.hpp"
#include "on_every_platform.hpp"

namespace {

using ipu_driver::Device;
using ipu_driver_platforms_test::Backend;
using ipu_driver_platforms_test::OnEveryPlatform;
using ipu_driver_test::Access;
namespace reg = ipu_driver::reg;
namespace tdi = ipu_driver::reg::tdi;

class TileDebug : public OnEveryPlatform {};

constexpr support::PhysicalTile tile{17};
// The offset of debug register `n` of the tile.
constexpr ipu_driver::RegisterOffset r(ipu_driver::TileDebugRegister n) {
  return ipu_driver::RegisterOffset(static_cast<std::uint32_t>(reg::tile_debug(tile, n)));
}

// The writes of one TDI instruction in `context`.
std::vector<Access> instruction(std::uint32_t context, std::uint32_t word) {
  return {{true, r(tdi::prepare), tdi::prepare_value},
          {true, r(tdi::context), context},
          {true, r(tdi::instruction), word}};
}

// The writes of reading a register of `context` through the TDI: the
// instruction that fetches it, then the one that moves it to the data
// register.
std::vector<Access> read_through_tdi(std::uint32_t context, std::uint32_t get) {
  std::vector<Access> writes = instruction(context, get);
  for (const Access& a : instruction(context, tdi::put_debug_data)) writes.push_back(a);
  return writes;
}

TEST_P(TileDebug, ContextStatesAreTwoBitFields) {
  Device device = b.open();
  b.set_context_state(tile, 0, 0);
  b.set_context_state(tile, 1, 3);
  b.set_context_state(tile, 15, 2);
  EXPECT_EQ(device.read_tile_debug(tile, tdi::context_states).value(), 0x8000000Cu);
  EXPECT_EQ(device.tile_context_state(tile, 0).value(), 0u);
  EXPECT_EQ(device.tile_context_state(tile, 1).value(), 3u);
  EXPECT_EQ(device.tile_context_state(tile, 15).value(), 2u);
}

TEST_P(TileDebug, ContextsBeyondTheStateFieldsAreRefusedBeforeAnyAccess) {
  Device device = b.open();
  for (std::uint32_t context : {16u, 31u, 32u, 33u, 0xFFFFFFFFu}) {
    auto state = device.tile_context_state(tile, context);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().display(), "invalid device data: tile context out of range");
    auto counter = device.read_tile_program_counter(tile, context);
    ASSERT_FALSE(counter);
    EXPECT_EQ(counter.error().display(), "invalid device data: tile context out of range");
  }
  auto status = device.read_tile_context_status(tile, 7);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().display(), "invalid device data: tile context out of range");
  EXPECT_TRUE(b.seen().accesses.empty());
}

TEST_P(TileDebug, AStoppedContextIsReadWithoutStopOrRelease) {
  Device device = b.open();
  b.set_context_state(tile, 0, tdi::state_trapped);
  auto status = device.read_tile_context_status(tile, 0);
  ASSERT_TRUE(status) << status.error().display();
  auto pc = device.read_tile_program_counter(tile, 0);
  ASSERT_TRUE(pc) << pc.error().display();
  std::vector<Access> expected = read_through_tdi(0, tdi::get_status);
  for (const Access& a : read_through_tdi(0, tdi::get_program_counter)) expected.push_back(a);
  EXPECT_EQ(b.seen().writes(), expected) << "prepared before each of the four instructions";
  EXPECT_EQ(b.violations(), std::vector<std::string>{});
}

// The host stops a running context, reads it, puts the stop mask back as it
// found it and releases the context it let go. A stop bit someone else set
// stays set; when it is the context's own, the host's request was already
// there, so it lets nothing go and releases nothing.
TEST_P(TileDebug, ARunningContextIsStoppedAndReleasedAsFound) {
  struct Case {
    std::uint32_t requested;  // stop bits someone else set
    bool released;
    std::uint32_t state_after;
  };
  for (const Case c : {Case{0x0, true, 1}, Case{0x10, true, 1}, Case{0x4, false, 2}}) {
    auto backend = ipu_driver_platforms_test::make_backend(GetParam());
    Device device = backend->open();
    backend->set_context_state(tile, 2, 1);  // running
    if (c.requested != 0) backend->request_stop(tile, c.requested);
    auto pc = device.read_tile_program_counter(tile, 2);
    ASSERT_TRUE(pc) << pc.error().display();
    std::vector<Access> expected{{true, r(tdi::stop_mask), c.requested | 0x4}};
    for (const Access& a : read_through_tdi(2, tdi::get_program_counter)) expected.push_back(a);
    expected.push_back({true, r(tdi::stop_mask), c.requested});
    if (c.released) expected.push_back({true, r(tdi::release), 0x4});
    EXPECT_EQ(backend->seen().writes(), expected) << c.requested;
    EXPECT_EQ(backend->register_value(r(tdi::stop_mask)), c.requested);
    EXPECT_EQ(device.tile_context_state(tile, 2).value(), c.state_after) << c.requested;
    EXPECT_EQ(backend->violations(), std::vector<std::string>{});
  }
}

TEST_P(TileDebug, StateZeroCountsAsStoppedOnlyWhenAsked) {
  Device device = b.open();
  b.set_context_state(tile, 0, 0);
  int runs = 0;
  auto operation = [&]() -> std::expected<std::uint32_t, ipu_driver::DriverError> {
    ++runs;
    return 11u;
  };
  EXPECT_EQ(device.with_tile_context(tile, 0, true, operation).value(), 11u);
  EXPECT_TRUE(b.seen().writes().empty());
  EXPECT_EQ(device.with_tile_context(tile, 0, false, operation).value(), 11u);
  EXPECT_EQ(b.seen().writes_to(r(tdi::stop_mask)).size(), 2u);
  EXPECT_EQ(runs, 2);
}

TEST_P(TileDebug, TheOperationsErrorIsKeptAndTheContextStillReleased) {
  Device device = b.open();
  b.set_context_state(tile, 0, 1);
  auto result = device.with_stopped_tile_context(
      tile, 0, []() -> std::expected<std::uint32_t, ipu_driver::DriverError> {
        return std::unexpected(ipu_driver::DriverError::timeout("TDI instruction"));
      });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "device timeout: TDI instruction");
  EXPECT_EQ(b.seen().writes(), (std::vector<Access>{{true, r(tdi::stop_mask), 1},
                                                    {true, r(tdi::stop_mask), 0},
                                                    {true, r(tdi::release), 1}}));
}

// A failed instruction still lets the context go and releases it; a context
// that never stops keeps the stop request, and nothing is released. The
// waits spin on the clock without sleeping.
TEST_P(TileDebug, FaultsOfTheInterface) {
  struct Case {
    const char* name;
    std::function<void(Backend&)> fault;
    const char* error;
    bool stops;
  };
  const Case cases[] = {
      {"error code", [](Backend& b) { b.tdi_fails(5); },
       "invalid device data: TDI instruction failed with status 0x5", true},
      {"stays busy", [](Backend& b) { b.tdi_stays_busy(); }, "device timeout: TDI instruction",
       true},
      {"never stops", [](Backend& b) { b.context_never_stops(); },
       "device timeout: stopping tile context", false},
  };
  for (const Case& c : cases) {
    auto backend = ipu_driver_platforms_test::make_backend(GetParam());
    c.fault(*backend);
    Device device = backend->open();
    backend->set_context_state(tile, 0, 1);
    const auto start = backend->platform().now();
    auto status = device.read_tile_context_status(tile, 0);
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error().display(), c.error) << c.name;
    if (std::string_view(c.error).starts_with("device timeout")) {
      EXPECT_GE(backend->platform().now() - start, std::chrono::milliseconds(100)) << c.name;
      EXPECT_TRUE(backend->seen().sleeps.empty()) << c.name << ": the wait spins";
    }
    const auto releases = backend->seen().writes_to(r(tdi::release)).size();
    if (c.stops) {
      EXPECT_EQ(backend->register_value(r(tdi::stop_mask)), 0u)
          << c.name << ": released after the failed instruction";
      EXPECT_EQ(releases, 1u) << c.name;
    } else {
      EXPECT_EQ(backend->seen().writes(), (std::vector<Access>{{true, r(tdi::stop_mask), 1}}))
          << c.name;
      EXPECT_EQ(backend->register_value(r(tdi::stop_mask)), 1u) << "the stop request stays";
    }
  }
}

TEST_P(TileDebug, WindowsBeyondTheConfigurationSpaceFail) {
  Device device = b.open();
  // Tile 5119's last register is the window's last word; tile 5120's window
  // starts at 0x80000, outside.
  EXPECT_TRUE(
      device.read_tile_debug(support::PhysicalTile{5119}, ipu_driver::TileDebugRegister{15}));
  b.seen().forget();
  auto state = device.tile_context_state(support::PhysicalTile{5120}, 0);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().display(), "invalid device data: configuration offset 0x80000");
  // A register number that would wrap the 32-bit offset does not alias
  // another tile's window.
  auto wrapped =
      device.read_tile_debug(support::PhysicalTile{0}, ipu_driver::TileDebugRegister{0x40000000});
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().display(), "invalid device data: configuration offset 0x100030000");
  EXPECT_TRUE(b.seen().accesses.empty());
}

}  // namespace

INSTANTIATE_ON_EVERY_PLATFORM(TileDebug);
