#pragma once
// What a preflight may learn of a card without changing anything on it: the
// device file opens for reading and writing, its lock is free, and its
// configuration BAR maps. No request reaches the card's kernel driver and no
// register is read or written; everything taken is released before the
// check returns.

#include <cstdint>
#include <expected>
#include <string_view>

#include "ipu_driver/error.hpp"
#include "ipu_driver/platform.hpp"

namespace ipu_driver {

enum class DeviceAccess : std::uint8_t {
  Ready,  // opened, locked, mapped and released
  Held,   // opened, but another probe holds its lock
};

// Io "open IPU device" / "lock IPU device" / "map configuration BAR" with the
// system's error, as Device::open reports them.
[[nodiscard]] std::expected<DeviceAccess, DriverError> check_device_access(Platform& platform,
                                                                           std::string_view path);

}  // namespace ipu_driver
