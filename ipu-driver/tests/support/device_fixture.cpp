/*
 * Opens the device under test and builds the data and texts tests compare with. Opening on the
 * fake goes through the general overload and then clears the fake's logs.
 */
#include "device_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "support/bytes.hpp"

namespace ipu_driver_test {

ipu_driver::Device open_device(ipu_driver::Platform& platform, std::string_view path) {
  auto device = ipu_driver::Device::open(platform, path);
  if (!device) {
    ADD_FAILURE() << "opening " << path << ": " << device.error().display();
    // abort() need not flush stdio buffers, so without this the failure just reported could be
    // lost.
    std::fflush(stdout);
    std::abort();
  }
  return std::move(*device);
}

ipu_driver::Device open_device(FakePlatform& fake) {
  // The cast picks the Platform overload; without it this function would call itself forever.
  ipu_driver::Device device = open_device(static_cast<ipu_driver::Platform&>(fake));
  fake.accesses.clear();
  fake.ioctls.clear();
  fake.calls.clear();
  return device;
}

std::vector<std::uint8_t> config_image(
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& records) {
  // The zero completes an eight-byte magic, so two records give 8 + 4 + 2 * 8 = 28 bytes.
  std::vector<std::uint8_t> image{'I', 'P', 'U', 'C', 'F', 'G', '1', 0};
  support::append_le32(image, static_cast<std::uint32_t>(records.size()));
  for (const auto& [offset, value] : records) {
    support::append_le32(image, offset);
    support::append_le32(image, value);
  }
  return image;
}

std::string os_message(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

}  // namespace ipu_driver_test
