/*
 * Opens a device and returns it by value; for the fake it then empties three of the fake's
 * records.
 */
#include "device_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>


namespace ipu_driver_test {

ipu_driver::Device open_device(ipu_driver::Platform& platform, std::string_view path) {
  auto device = ipu_driver::Device::open(platform, path);
  if (!device) {
    ADD_FAILURE() << "opening " << path << ": " << device.error().display();
    // Abort does not flush stdio, so buffered output would be lost without this.
    std::fflush(stdout);
    std::abort();
  }
  return std::move(*device);
}

ipu_driver::Device open_device(FakePlatform& fake) {
  // The cast selects the other overload; without it this function would call itself without end.
  ipu_driver::Device device = open_device(static_cast<ipu_driver::Platform&>(fake));
  fake.accesses.clear();
  fake.ioctls.clear();
  fake.calls.clear();
  return device;
}

std::string os_message(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

}  // namespace ipu_driver_test
