#include "config_image.hpp"

namespace ipu_driver_test {

std::vector<std::uint8_t> config_image(
    const std::vector<ipu_driver::ConfigurationRecord>& records) {
  // A test's few records always fit a 32-bit count.
  return ipu_driver::write_configuration_image(records).value_or(std::vector<std::uint8_t>{});
}

}  // namespace ipu_driver_test
