#pragma once
// The sixteen exchange buffers (XB) and the guard that holds them in the
// loading configuration while tile images stream, restoring their
// operational configuration and the control word on every way out.

#include <array>
#include <cstdint>
#include <expected>

#include "ipu_driver/device.hpp"
#include "ipu_driver/error.hpp"
#include "ipu_driver/registers.hpp"

namespace ipu_driver {

namespace xb {

// Instances 0..7 at 0x5404 + 0x400 i, instances 8..15 at 0x1B804 + 0x400 (i - 8).
[[nodiscard]] constexpr RegisterOffset address(std::uint32_t instance) {
  return RegisterOffset(instance < reg::xb_primary_count
                            ? reg::xb_primary_base + reg::xb_stride * instance
                            : reg::xb_secondary_base +
                                  reg::xb_stride * (instance - reg::xb_primary_count));
}

// The request id, six bits of it, repeated in four fields above the enable bit.
[[nodiscard]] constexpr std::uint32_t control(std::uint32_t request_id) {
  const std::uint32_t r = request_id & reg::xb_request_mask;
  return reg::xb_control_enable | r << 3 | r << 9 | r << 15 | r << 21;
}

static_assert(address(7) == RegisterOffset{0x7004} && address(8) == RegisterOffset{0x1B804} &&
              address(15) == RegisterOffset{0x1D404});
static_assert(control(0) == 0x2 && control(1) == 0x20820A && control(63) == 0x7FFFFFA);

}  // namespace xb

class ExchangeBufferGuard {
 public:
  // Saves the CCSR, puts all sixteen buffers into the loading configuration
  // and clears CCSR bits 1 and 10. A failed write stops creation; what was
  // already written stays changed (no guard exists to restore it).
  [[nodiscard]] static std::expected<ExchangeBufferGuard, DriverError> create(const Device& device);

  ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept;
  ExchangeBufferGuard& operator=(ExchangeBufferGuard&&) = delete;
  ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
  ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;
  // restore_all once more, result ignored.
  ~ExchangeBufferGuard();

  // Buffers 0..7 back to their operational values.
  [[nodiscard]] std::expected<void, DriverError> restore_primary() const;
  // All sixteen back, then the saved CCSR (read back once).
  [[nodiscard]] std::expected<void, DriverError> restore_all() const;

  [[nodiscard]] const std::array<std::uint32_t, reg::xb_count>& operational() const {
    return operational_;
  }
  [[nodiscard]] std::uint32_t saved_ccsr() const { return saved_ccsr_; }

 private:
  ExchangeBufferGuard(const Device& device, const std::array<std::uint32_t, reg::xb_count>& values,
                      std::uint32_t saved_ccsr)
      : device_(&device), operational_(values), saved_ccsr_(saved_ccsr) {}

  const Device* device_;
  std::array<std::uint32_t, reg::xb_count> operational_;
  std::uint32_t saved_ccsr_;
};

// Blocks every signal for the calling thread; threads it starts later
// inherit the mask. The runtime calls it before the device is opened. The
// stop signals (SIGINT, SIGTERM, SIGHUP) are blocked too, but never ignored:
// every wait of the driver sleeps in Platform::sleep_for, which takes them.
[[nodiscard]] std::expected<void, DriverError> block_device_interrupt_signals(Platform& platform);

}  // namespace ipu_driver
