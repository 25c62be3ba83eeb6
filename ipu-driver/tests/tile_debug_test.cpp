// Tile debug access against the scripted fake: the TDI register protocol,
// the stop-and-release rule and the waits.

#include <gtest/gtest.h>

#include "device_fixture.hpp"
#include "fake_platform.hpp"
#include "ipu_driver/device.hpp"
#include "ipu_driver/registers.hpp"

namespace {

using ipu_driver::Device;
using ipu_driver_test::Access;
using ipu_driver_test::FakePlatform;
using ipu_driver_test::open_device;

namespace reg = ipu_driver::reg;
namespace tdi = ipu_driver::reg::tdi;

constexpr support::PhysicalTile tile{5};
// The offset of debug register `n` of the tile.
constexpr ipu_driver::RegisterOffset r(ipu_driver::TileDebugRegister n) {
  return ipu_driver::RegisterOffset(static_cast<std::uint32_t>(reg::tile_debug(tile, n)));
}

// A tile whose context `context` stops when bit `context` of the stop mask is
// set, and whose "get" then "put" moves `value` into the data register.
void script_tile(FakePlatform& fake, std::uint32_t context, std::uint32_t value) {
  fake.on_write = [&fake, context, value](ipu_driver::RegisterOffset offset,
                                          std::uint32_t written) {
    if (offset == r(tdi::stop_mask)) {
      const std::uint32_t state_field = 3u << (2 * context);
      std::uint32_t& states = fake.reg(r(tdi::context_states));
      states = (written >> context & 1) ? (states & ~state_field) | (2u << (2 * context))
                                        : (states & ~state_field) | (1u << (2 * context));
    }
    if (offset == r(tdi::instruction) && written == tdi::put_debug_data)
      fake.reg(r(tdi::data)) = value;
    return true;
  };
}

TEST(TileDebug, ContextStatesAreTwoBitFields) {
  FakePlatform fake;
  Device device = open_device(fake);
  fake.reg(r(tdi::context_states)) = 0x0000000C;
  EXPECT_EQ(device.tile_context_state(tile, 0).value(), 0u);
  EXPECT_EQ(device.tile_context_state(tile, 1).value(), 3u);
  fake.reg(r(tdi::context_states)) = 0x80000000;
  EXPECT_EQ(device.tile_context_state(tile, 15).value(), 2u);
}

TEST(TileDebug, ContextsBeyondTheStateFieldsAreRefusedBeforeAnyAccess) {
  FakePlatform fake;
  Device device = open_device(fake);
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
  EXPECT_TRUE(fake.accesses.empty());
}

TEST(TileDebug, ReadingATrappedContextTouchesNeitherStopNorRelease) {
  FakePlatform fake;
  Device device = open_device(fake);
  script_tile(fake, 0, 0x20);
  fake.reg(r(tdi::context_states)) = 3;
  EXPECT_EQ(device.read_tile_context_status(tile, 0).value(), 0x20u);
  EXPECT_EQ(fake.writes(), (std::vector<Access>{{true, r(tdi::prepare), tdi::prepare_value},
                                                {true, r(tdi::context), 0},
                                                {true, r(tdi::instruction), tdi::get_status},
                                                {true, r(tdi::prepare), tdi::prepare_value},
                                                {true, r(tdi::context), 0},
                                                {true, r(tdi::instruction), tdi::put_debug_data}}));
}

TEST(TileDebug, ARunningContextIsStoppedAndReleasedAsFound) {
  struct Case {
    std::uint32_t saved_mask;
    bool release_written;
  };
  // Bit 2 already set in the saved mask: the host did not stop the context
  // on its own, so it does not announce a release.
  for (const Case c : {Case{0x0, true}, Case{0x10, true}, Case{0x4, false}}) {
    FakePlatform fake;
    Device device = open_device(fake);
    script_tile(fake, 2, 0x4C010);
    fake.reg(r(tdi::stop_mask)) = c.saved_mask;
    fake.reg(r(tdi::context_states)) = 1u << 4;  // context 2 running
    EXPECT_EQ(device.read_tile_program_counter(tile, 2).value(), 0x4C010u);
    std::vector<Access> expected{{true, r(tdi::stop_mask), c.saved_mask | 0x4},
                                 {true, r(tdi::prepare), tdi::prepare_value},
                                 {true, r(tdi::context), 2},
                                 {true, r(tdi::instruction), tdi::get_program_counter},
                                 {true, r(tdi::prepare), tdi::prepare_value},
                                 {true, r(tdi::context), 2},
                                 {true, r(tdi::instruction), tdi::put_debug_data},
                                 {true, r(tdi::stop_mask), c.saved_mask}};
    if (c.release_written) expected.push_back({true, r(tdi::release), 0x4});
    EXPECT_EQ(fake.writes(), expected) << c.saved_mask;
  }
}

TEST(TileDebug, StateZeroCountsAsStoppedOnlyWhenAsked) {
  FakePlatform fake;
  Device device = open_device(fake);
  script_tile(fake, 0, 0);
  fake.reg(r(tdi::context_states)) = 0;
  int runs = 0;
  auto operation = [&]() -> std::expected<std::uint32_t, ipu_driver::DriverError> {
    ++runs;
    return 11u;
  };
  EXPECT_EQ(device.with_tile_context(tile, 0, true, operation).value(), 11u);
  EXPECT_TRUE(fake.writes().empty());
  fake.reg(r(tdi::context_states)) = 0;
  EXPECT_EQ(device.with_tile_context(tile, 0, false, operation).value(), 11u);
  EXPECT_EQ(fake.writes_to(r(tdi::stop_mask)).size(), 2u);
  EXPECT_EQ(runs, 2);
}

TEST(TileDebug, TheOperationsErrorIsKeptAndTheContextStillReleased) {
  FakePlatform fake;
  Device device = open_device(fake);
  script_tile(fake, 0, 0);
  fake.reg(r(tdi::context_states)) = 1;
  auto result = device.with_stopped_tile_context(
      tile, 0, []() -> std::expected<std::uint32_t, ipu_driver::DriverError> {
        return std::unexpected(ipu_driver::DriverError::timeout("TDI instruction"));
      });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "device timeout: TDI instruction");
  EXPECT_EQ(fake.writes(), (std::vector<Access>{{true, r(tdi::stop_mask), 1},
                                                {true, r(tdi::stop_mask), 0},
                                                {true, r(tdi::release), 1}}));
}

TEST(TileDebug, AContextThatNeverStopsTimesOutKeepingTheStopRequest) {
  FakePlatform fake;
  Device device = open_device(fake);
  fake.reg(r(tdi::context_states)) = 1;
  const auto start = fake.time();
  auto status = device.read_tile_context_status(tile, 0);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().display(), "device timeout: stopping tile context");
  EXPECT_GE(fake.time() - start, std::chrono::milliseconds(100));
  EXPECT_TRUE(fake.sleeps.empty()) << "the stop wait spins";
  EXPECT_EQ(fake.reg(r(tdi::stop_mask)), 1u);
  EXPECT_EQ(fake.writes(), (std::vector<Access>{{true, r(tdi::stop_mask), 1}}));
}

TEST(TileDebug, InstructionStatusBusyAndErrorCodes) {
  {
    FakePlatform fake;
    Device device = open_device(fake);
    fake.reg(r(tdi::status)) = tdi::status_busy;
    const auto start = fake.time();
    auto executed = device.execute_tile_instruction(tile, 0, tdi::get_status);
    ASSERT_FALSE(executed);
    EXPECT_EQ(executed.error().display(), "device timeout: TDI instruction");
    EXPECT_GE(fake.time() - start, std::chrono::milliseconds(100));
    EXPECT_TRUE(fake.sleeps.empty());
  }
  {
    FakePlatform fake;
    Device device = open_device(fake);
    int reads = 0;
    fake.on_read = [&](ipu_driver::RegisterOffset offset, std::uint32_t stored) {
      return offset == r(tdi::status) ? (++reads < 3 ? tdi::status_busy : 0xF5u) : stored;
    };
    auto executed = device.execute_tile_instruction(tile, 0, tdi::get_status);
    ASSERT_FALSE(executed);
    EXPECT_EQ(executed.error().display(),
              "invalid device data: TDI instruction failed with status 0xf5");
    EXPECT_EQ(reads, 3);
  }
  {
    FakePlatform fake;
    Device device = open_device(fake);
    fake.reg(r(tdi::status)) = 0xF0;  // neither busy nor an error code
    EXPECT_TRUE(device.execute_tile_instruction(tile, 0, tdi::get_status));
  }
}

TEST(TileDebug, WindowsBeyondTheConfigurationSpaceFail) {
  FakePlatform fake;
  Device device = open_device(fake);
  // Tile 5119's last register is the window's last word; tile 5120's window
  // starts at 0x80000, outside.
  EXPECT_TRUE(
      device.read_tile_debug(support::PhysicalTile{5119}, ipu_driver::TileDebugRegister{15}));
  fake.accesses.clear();
  auto state = device.tile_context_state(support::PhysicalTile{5120}, 0);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().display(), "invalid device data: configuration offset 0x80000");
  // A register number that would wrap the 32-bit offset does not alias
  // another tile's window.
  auto wrapped =
      device.read_tile_debug(support::PhysicalTile{0}, ipu_driver::TileDebugRegister{0x40000000});
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().display(), "invalid device data: configuration offset 0x100030000");
  EXPECT_TRUE(fake.accesses.empty());
}

}  // namespace
