#pragma once
// What the driver's tests on the simulated card share beyond the driver's
// test support: a device made ready for a load, a bootloader the card accepts
// and applications whose tiles trap at once.

#include <cstdint>
#include <vector>

#include "ipu_driver/device.hpp"
#include "ipu_package/application.hpp"
#include "ipu_sim/simulated_c600.hpp"

namespace ipu_driver_sim_test {

// Opens the card's device with the test support's open_device, then
// initialises and configures it (an empty configuration) as the runtime does
// before a load; the test fails if a step fails.
[[nodiscard]] ipu_driver::Device ready_device(ipu_sim::SimulatedC600& card);

// A bootloader ELF of `bytes` bytes that starts with the card's signature.
[[nodiscard]] std::vector<std::uint8_t> signed_bootloader(std::size_t bytes = 4096);

// `tiles` tiles (physical 0, 1, ...), each one segment at 0x4C010 of
// `image_bytes` bytes starting with `trap 0`.
[[nodiscard]] ipu_package::Application trapping_application(std::size_t tiles,
                                                            std::size_t image_bytes = 100);

}  // namespace ipu_driver_sim_test
