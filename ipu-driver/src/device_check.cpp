/*
 * Probes a device path by opening it, trying the lock without waiting and mapping the
 * configuration window once, then gives everything back. Ready therefore describes the moment of
 * the call and reserves nothing for the caller. A card locked elsewhere comes back as the value
 * Held, not as an error.
 */
#include "ipu_driver/device_check.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <string>

#include "ipu_driver/ioctl.hpp"

namespace ipu_driver {

std::expected<DeviceAccess, DriverError> check_device_access(Platform& platform,
                                                             std::string_view path) {
  // c_str() ends at the first NUL, so "/dev/ipu0\0x" would otherwise open /dev/ipu0.
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(DriverError::invalid("NUL in path"));
  }
  const std::string c_path(path);
  const int fd = platform.open(c_path.c_str(), device_open_flags);
  if (fd < 0) {
    return std::unexpected(
        DriverError::io("open IPU device", support::IoError::last().about("device", c_path)));
  }
  // The lock is dropped with the descriptor; a held card is only looked at.
  if (platform.lock_exclusive(fd) != 0) {
    if (errno == EWOULDBLOCK) {
      (void)platform.close(fd);
      return DeviceAccess::Held;
    }
    // Built before the close, which may overwrite the errno that io_error reads.
    DriverError error = io_error("lock IPU device");
    (void)platform.close(fd);
    return std::unexpected(std::move(error));
  }
  void* window = platform.mmap(nullptr, config_map_size, config_map_protection, config_map_flags,
                               fd, config_map_offset);
  if (window == MAP_FAILED) {
    DriverError error = io_error("map configuration BAR");
    (void)platform.close(fd);
    return std::unexpected(std::move(error));
  }
  (void)platform.munmap(window, config_map_size);
  (void)platform.close(fd);
  return DeviceAccess::Ready;
}

}  // namespace ipu_driver
