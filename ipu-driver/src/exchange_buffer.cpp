// The exchange-buffer guard. While tile images stream, every exchange buffer
// is set to request id 63 and CCSR bits 1 and 10 are cleared; the first
// eight buffers go back to their operational values at once, the rest and
// the CCSR when the load ends, whichever way it ends.

#include "ipu_driver/exchange_buffer.hpp"

#include <signal.h>

#include <cerrno>
#include <utility>

namespace ipu_driver {

std::expected<ExchangeBufferGuard, DriverError> ExchangeBufferGuard::create(const Device& device) {
  auto ccsr = device.read_config(reg::ccsr);
  if (!ccsr) return std::unexpected(std::move(ccsr.error()));

  std::array<std::uint32_t, reg::xb_count> operational{};
  for (std::uint32_t i = 0; i < reg::xb_count; ++i) {
    operational[i] = xb::control(i / reg::xb_primary_count);
    if (auto r = device.write_config(xb::address(i), xb::control(reg::xb_loading_request)); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  if (auto r = device.write_config(reg::ccsr, *ccsr & ~reg::ccsr_loading_clear_mask); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto flushed = device.read_config(reg::ccsr); !flushed) {
    return std::unexpected(std::move(flushed.error()));
  }
  return ExchangeBufferGuard(device, operational, *ccsr);
}

ExchangeBufferGuard::ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)),
      operational_(other.operational_),
      saved_ccsr_(other.saved_ccsr_) {}

ExchangeBufferGuard::~ExchangeBufferGuard() {
  if (device_ != nullptr) (void)restore_all();
}

std::expected<void, DriverError> ExchangeBufferGuard::restore_primary() const {
  for (std::uint32_t i = 0; i < reg::xb_primary_count; ++i) {
    if (auto r = device_->write_config(xb::address(i), operational_[i]); !r) return r;
  }
  return {};
}

std::expected<void, DriverError> ExchangeBufferGuard::restore_all() const {
  for (std::uint32_t i = 0; i < reg::xb_count; ++i) {
    if (auto r = device_->write_config(xb::address(i), operational_[i]); !r) return r;
  }
  if (auto r = device_->write_config(reg::ccsr, saved_ccsr_); !r) return r;
  if (auto flushed = device_->read_config(reg::ccsr); !flushed) {
    return std::unexpected(std::move(flushed.error()));
  }
  return {};
}

// Every signal, the stop signals included: the card's kernel driver may
// deliver its interrupts as any of them, and a stop signal's default action
// in the middle of a load would leave the exchange buffers in the loading
// configuration and a buffer attached. A stop request is still honoured: the
// driver's waits take SIGINT, SIGTERM and SIGHUP with sigtimedwait (see
// stop_signals.cpp) and end the run through its ordinary release.
std::expected<void, DriverError> block_device_interrupt_signals(Platform& platform) {
  sigset_t all;
  if (sigfillset(&all) != 0) return std::unexpected(io_error("block device interrupt signals"));
  // pthread_sigmask returns its error number instead of setting errno.
  if (const int code = platform.signal_mask(SIG_BLOCK, &all, nullptr); code != 0) {
    errno = code;
    return std::unexpected(io_error("block device interrupt signals"));
  }
  return {};
}

}  // namespace ipu_driver
