// Tile debug access against the scripted fake, where only the fake shows
// it: the values a test scripts and status words read by read. What holds
// on every platform is in tests/platforms/tile_debug_test.cpp.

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

// The values the driver returns are what the instructions moved to the
// data register: the status of a trapped context read without a stop, the
// pc of a running one read between its stop and its release.
TEST(TileDebug, ReadsReturnWhatTheInstructionsMoved) {
  {
    FakePlatform fake;
    Device device = open_device(fake);
    script_tile(fake, 0, 0x20);
    fake.reg(r(tdi::context_states)) = 3;
    EXPECT_EQ(device.read_tile_context_status(tile, 0).value(), 0x20u);
  }
  FakePlatform fake;
  Device device = open_device(fake);
  script_tile(fake, 2, 0x4C010);
  fake.reg(r(tdi::context_states)) = 1u << 4;  // context 2 running
  EXPECT_EQ(device.read_tile_program_counter(tile, 2).value(), 0x4C010u);
}

// A status that shows busy for a while and then an error code; one with
// neither the busy bit nor an error code.
TEST(TileDebug, InstructionStatusBusyThenErrorCodes) {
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

}  // namespace
