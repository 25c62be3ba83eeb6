#pragma once
// The configuration images (CONFIG) of every test, made by the driver's own
// writer: tests that need a broken image change the bytes of a good one.

#include <cstdint>
#include <vector>

#include "ipu_driver/configuration_image.hpp"

namespace ipu_driver_test {

// The image of `records` ({offset, value} each), in order.
[[nodiscard]] std::vector<std::uint8_t> config_image(
    const std::vector<ipu_driver::ConfigurationRecord>& records);

}  // namespace ipu_driver_test
