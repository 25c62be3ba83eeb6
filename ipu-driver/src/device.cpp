// Opening the device file, the ioctl primitives and the configuration-space
// accesses that everything else is built from.

#include "ipu_driver/device.hpp"
#include "ipu_driver/device_check.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "deadline.hpp"
#include "ipu_driver/registers.hpp"
#include "support/bytes.hpp"
#include "support/log.hpp"

namespace ipu_driver {

namespace {

// Takes the device's exclusive lock on `fd`, trying again every
// device_lock_retry of the platform's clock until `wait` has passed. A stop
// signal taken while it waits ends the wait.
std::expected<void, DriverError> lock_device(Platform& platform, int fd, const std::string& path,
                                             std::chrono::nanoseconds wait) {
  const auto deadline = detail::deadline_after(platform.now(), wait);
  while (true) {
    if (platform.lock_exclusive(fd) == 0) return {};
    if (errno != EWOULDBLOCK) return std::unexpected(io_error("lock IPU device"));
    const auto now = platform.now();
    if (now >= deadline) return std::unexpected(DriverError::held(path));
    support::log::debug("waiting for IPU device", {{"path", path}});
    const int stop =
        platform.sleep_for(std::min<std::chrono::nanoseconds>(device_lock_retry, deadline - now));
    if (stop != 0) return std::unexpected(DriverError::stopped(stop));
  }
}

// The device file opened, locked and its configuration BAR mapped: what a
// Device is made of, and all the preflight looks at. Nothing has reached the
// card's driver yet.
struct Window {
  int fd;
  void* address;
};

std::expected<Window, DriverError> take_window(Platform& platform, std::string_view path,
                                               std::chrono::nanoseconds lock_wait) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(DriverError::invalid("NUL in path"));
  }
  const std::string c_path(path);

  const int fd = platform.open(c_path.c_str(), device_open_flags);
  if (fd < 0) {
    // "open IPU device: ..." stays the message; the device is named below it.
    return std::unexpected(
        DriverError::io("open IPU device", support::IoError::last().about("device", c_path)));
  }

  // Held before anything reaches the card: a probe that finds the card in
  // another's hands leaves it exactly as it was.
  if (auto locked = lock_device(platform, fd, c_path, lock_wait); !locked) {
    platform.close(fd);
    return std::unexpected(std::move(locked.error()));
  }

  void* window = platform.mmap(nullptr, config_map_size, config_map_protection, config_map_flags,
                               fd, config_map_offset);
  if (window == MAP_FAILED) {
    DriverError error = io_error("map configuration BAR");
    platform.close(fd);
    return std::unexpected(std::move(error));
  }
  return Window{fd, window};
}

}  // namespace

std::expected<DeviceAccess, DriverError> check_device_access(Platform& platform,
                                                             std::string_view path) {
  auto taken = take_window(platform, path, std::chrono::nanoseconds::zero());
  if (!taken) {
    if (taken.error().kind() == DriverError::Kind::Held) return DeviceAccess::Held;
    return std::unexpected(std::move(taken.error()));
  }
  (void)platform.munmap(taken->address, config_map_size);
  (void)platform.close(taken->fd);
  return DeviceAccess::Ready;
}

std::expected<Device, DriverError> Device::open(Platform& platform, std::string_view path,
                                                std::chrono::nanoseconds lock_wait) {
  support::log::info("opening IPU device", {{"path", std::string(path)}});
  auto taken = take_window(platform, path, lock_wait);
  if (!taken) return std::unexpected(std::move(taken.error()));
  const std::string c_path(path);

  // From here the Device owns both; returning early drops it (unmap, close).
  Device device(platform, static_cast<volatile std::uint32_t*>(taken->address), taken->fd);
  if (auto attached = device.ioctl_value(ioctl::attach_ipu, 0, "attach IPU"); !attached) {
    return std::unexpected(std::move(attached.error()));
  }
  if (auto id = device.ioctl_value(ioctl::set_ipu_id, 0, "set IPU ID"); !id) {
    return std::unexpected(std::move(id.error()));
  }
  support::log::info("IPU device attached", {{"path", c_path}});
  return device;
}

// The source is left with a null window and descriptor -1, the two values the destructor skips, so
// the mapping and the descriptor are released once, by the new owner.
Device::Device(Device&& other) noexcept
    : platform_(other.platform_),
      config_(std::exchange(other.config_, nullptr)),
      fd_(std::exchange(other.fd_, -1)) {}

// Releases in the reverse order of open(). Both calls go through platform_, so the Platform must
// outlive the Device.
Device::~Device() {
  if (config_ != nullptr) {
    // const_cast: munmap takes the plain address of the volatile window.
    (void)platform_->munmap(const_cast<std::uint32_t*>(config_), config_map_size);
  }
  if (fd_ >= 0) (void)platform_->close(fd_);
}

std::expected<void, DriverError> Device::ioctl_value(std::uint64_t request, std::uint64_t value,
                                                     const char* operation) const {
  // A positive return is as much a failure as -1: the kernel driver reports
  // success only with 0.
  if (platform_->ioctl(fd_, static_cast<unsigned long>(request),
                       static_cast<std::uintptr_t>(value)) != 0) {
    return std::unexpected(io_error(operation));
  }
  return {};
}

// Unlike ioctl_value, the argument word here is an address, so what it points to must stay alive
// for the length of the call.
std::expected<void, DriverError> Device::ioctl_pointer(std::uint64_t request, void* argument,
                                                       const char* operation) const {
  if (platform_->ioctl(fd_, static_cast<unsigned long>(request),
                       reinterpret_cast<std::uintptr_t>(argument)) != 0) {
    return std::unexpected(io_error(operation));
  }
  return {};
}

std::expected<void, DriverError> Device::check_offset(RegisterOffset offset) {
  if (offset.number() % 4 != 0 || offset.number() > reg::config_last_offset) {
    return std::unexpected(
        DriverError::invalid(fmt::format("configuration offset {:#x}", offset.number())));
  }
  return {};
}

std::expected<std::uint32_t, DriverError> Device::read_config(RegisterOffset offset) const {
  if (auto checked = check_offset(offset); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return platform_->load32(config_ + offset.number() / 4);
}

std::expected<void, DriverError> Device::write_config(RegisterOffset offset,
                                                      std::uint32_t value) const {
  if (auto checked = check_offset(offset); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  platform_->store32(config_ + offset.number() / 4, value);
  return {};
}

std::expected<void, DriverError> Device::attach_buffer(std::uint32_t index, void* address,
                                                       std::size_t length) const {
  // The size field takes 32 bits, so this must come before the cast below: a length of 0x100000000
  // would be cut to 0.
  if (length > 0xFFFFFFFFu) return std::unexpected(DriverError::invalid("host buffer too large"));
  if (length == 0) return std::unexpected(DriverError::invalid("empty host buffer"));
  AttachBufferData data;
  data.index = index;
  data.size = static_cast<std::uint32_t>(length);
  data.address = reinterpret_cast<std::uintptr_t>(address);
  return ioctl_pointer(ioctl::attach_host_buffer, &data, "attach host buffer");
}

// The result is dropped, so a caller cannot learn from here whether the detach succeeded.
void Device::detach_buffer(std::uint32_t index) const {
  (void)platform_->ioctl(fd_, ioctl::detach_host_buffer, index);
}

std::expected<std::uint32_t, DriverError> read_u32(std::span<const std::uint8_t> bytes,
                                                   std::size_t offset) {
  // Comparing by subtraction avoids offset + 4 wrapping for a huge offset, and the first test
  // keeps the subtraction from going below zero. With 10 bytes, offset 6 is the last one accepted.
  if (offset > bytes.size() || bytes.size() - offset < 4) {
    return std::unexpected(DriverError::invalid("truncated data"));
  }
  return support::load_le32(bytes.data() + offset);
}

}  // namespace ipu_driver
