// What only the simulated C600 shows of the device, through the real Device
// code: the paths it has, and what it names when the host leaves it in a
// state the next user would trip over. What holds on every platform is in
// tests/platforms/device_test.cpp.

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
#include "ipu_sim/simulated_c600.hpp"
#include "sim_fixture.hpp"

namespace {

using ipu_driver::Device;
using ipu_sim::SimulatedC600;
using namespace ipu_driver_sim_test;
using ipu_driver_test::os_message;
namespace reg = ipu_driver::reg;

TEST(SimDevice, APathTheCardDoesNotHaveIsNotThere) {
  SimulatedC600 card;
  auto missing = Device::open(card, "/dev/ipu1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "open IPU device: " + os_message(ENOENT));
  EXPECT_EQ(card.release().opens, 0u);
}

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
