#pragma once
// Device: the open device file of one C600 card and its mapped configuration
// BAR. Every other operation of the driver is built from three primitives
// defined here: a 32-bit read and a 32-bit write at a byte offset of the
// window, and an ioctl to the kernel driver. All operations take the device
// by const reference; none needs exclusive access.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>

#include "ipu_driver/error.hpp"
#include "ipu_driver/ioctl.hpp"
#include "ipu_driver/platform.hpp"
#include "ipu_driver/registers.hpp"
#include "support/tile.hpp"

namespace ipu_driver {

class Device {
 public:
  // Opens the device file at `path` through `platform`, which must outlive
  // the device, takes its exclusive lock, then maps and attaches it. A card
  // held by another probe fails with Held at once, or after `lock_wait` of
  // the platform's clock when the lock has not come free by then. A failure
  // after the open releases what was taken (unmap, close) before the error
  // is returned.
  [[nodiscard]] static std::expected<Device, DriverError> open(
      Platform& platform, std::string_view path,
      std::chrono::nanoseconds lock_wait = std::chrono::nanoseconds::zero());

  Device(Device&& other) noexcept;
  Device& operator=(Device&&) = delete;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  // Unmaps the window, then closes the descriptor; both results ignored.
  // No ioctl: the kernel driver detaches when the file is closed.
  ~Device();

  // --- Device access -------------------------------------------------------
  // One ioctl; a return value other than 0 (negative or positive) is the Io
  // error of `operation` with the current errno.
  [[nodiscard]] std::expected<void, DriverError> ioctl_value(std::uint64_t request,
                                                             std::uint64_t value,
                                                             const char* operation) const;
  [[nodiscard]] std::expected<void, DriverError> ioctl_pointer(std::uint64_t request,
                                                               void* argument,
                                                               const char* operation) const;
  // A multiple of 4, at most 0x7FFFC.
  [[nodiscard]] static std::expected<void, DriverError> check_offset(RegisterOffset offset);
  // Exactly one volatile 32-bit access each; no barrier, no read-back.
  [[nodiscard]] std::expected<std::uint32_t, DriverError> read_config(RegisterOffset offset) const;
  [[nodiscard]] std::expected<void, DriverError> write_config(RegisterOffset offset,
                                                              std::uint32_t value) const;

  // --- Initialisation and ICU mailbox --------------------------------------
  [[nodiscard]] std::expected<MailboxMessage, DriverError> mailbox(MailboxMessage message) const;
  [[nodiscard]] std::expected<void, DriverError> initialize() const;

  // --- Configuration replay ------------------------------------------------
  [[nodiscard]] std::expected<void, DriverError> replay_configuration(
      std::span<const std::uint8_t> image) const;
  [[nodiscard]] std::expected<void, DriverError> clear_host_sync_marks() const;

  // --- Host sync marks -----------------------------------------------------
  [[nodiscard]] std::expected<void, DriverError> write_sync_mark(RegisterOffset register_offset,
                                                                 std::uint32_t mark) const;
  [[nodiscard]] std::expected<void, DriverError> set_mark(std::uint32_t mark) const;
  [[nodiscard]] std::expected<void, DriverError> wait_mark(RegisterOffset register_offset,
                                                           std::uint32_t expected,
                                                           std::chrono::nanoseconds timeout) const;
  [[nodiscard]] std::expected<void, DriverError> wait_autoloader(
      std::chrono::nanoseconds timeout) const;

  // --- Tile debug access ---------------------------------------------------
  using TileOperation = std::function<std::expected<std::uint32_t, DriverError>()>;

  [[nodiscard]] std::expected<std::uint32_t, DriverError> read_tile_debug(
      support::PhysicalTile tile, TileDebugRegister debug_register) const;
  [[nodiscard]] std::expected<void, DriverError> write_tile_debug(support::PhysicalTile tile,
                                                                  TileDebugRegister debug_register,
                                                                  std::uint32_t value) const;
  // The 2-bit state of `context`; contexts beyond the sixteen state fields
  // are refused with "tile context out of range".
  [[nodiscard]] std::expected<std::uint32_t, DriverError> tile_context_state(
      support::PhysicalTile tile, std::uint32_t context) const;
  [[nodiscard]] std::expected<void, DriverError> execute_tile_instruction(
      support::PhysicalTile tile, std::uint32_t context, std::uint32_t instruction) const;
  // Runs `operation` with `context` stopped, stopping it first when it is not
  // already (states 2 and 3; state 0 too when `zero_is_stopped`), and
  // releasing it afterwards exactly as found.
  [[nodiscard]] std::expected<std::uint32_t, DriverError> with_tile_context(
      support::PhysicalTile tile, std::uint32_t context, bool zero_is_stopped,
      const TileOperation& operation) const;
  [[nodiscard]] std::expected<std::uint32_t, DriverError> with_stopped_tile_context(
      support::PhysicalTile tile, std::uint32_t context, const TileOperation& operation) const;
  [[nodiscard]] std::expected<std::uint32_t, DriverError> read_tile_context_status(
      support::PhysicalTile tile, std::uint32_t context) const;
  [[nodiscard]] std::expected<std::uint32_t, DriverError> read_tile_program_counter(
      support::PhysicalTile tile, std::uint32_t context) const;

  // --- Host buffers --------------------------------------------------------
  [[nodiscard]] std::expected<void, DriverError> attach_buffer(std::uint32_t index, void* address,
                                                               std::size_t length) const;
  // The result of the detach request is not reported.
  void detach_buffer(std::uint32_t index) const;

  [[nodiscard]] Platform& platform() const { return *platform_; }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  Device(Platform& platform, volatile std::uint32_t* config, int fd)
      : platform_(&platform), config_(config), fd_(fd) {}

  Platform* platform_;
  volatile std::uint32_t* config_;
  int fd_;
};

// The little-endian u32 at `offset` of `bytes`; "truncated data" when fewer
// than four bytes remain.
[[nodiscard]] std::expected<std::uint32_t, DriverError> read_u32(
    std::span<const std::uint8_t> bytes, std::size_t offset);

}  // namespace ipu_driver
