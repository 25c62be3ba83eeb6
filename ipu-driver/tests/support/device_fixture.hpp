#pragma once
// How every driver test gets its device: opened on the platform the test
// scripts, the fake or the simulated card; the configuration image it is
// replayed with; and the text the driver's Io errors end in.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config_image.hpp"
#include "fake_platform.hpp"
#include "ipu_driver/device.hpp"
#include "ipu_driver/platform.hpp"

namespace ipu_driver_test {

// Opens `path` on `platform`. A device that does not open fails the test and
// stops the run: nothing the test checks next could mean anything.
[[nodiscard]] ipu_driver::Device open_device(ipu_driver::Platform& platform,
                                             std::string_view path = "/dev/ipu0");

// Opens /dev/ipu0 on the fake, then forgets the calls, requests and register
// accesses the open made, so that the test sees only its own.
[[nodiscard]] ipu_driver::Device open_device(FakePlatform& fake);

// The system's description of `code` as an Io error shows it:
// "No such file or directory (os error 2)".
[[nodiscard]] std::string os_message(int code);

}  // namespace ipu_driver_test
