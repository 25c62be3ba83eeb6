// Host-sync marks and the autoloader poll. Both waits take time from the
// Platform, so the simulated card runs the same loops in virtual time, and
// both sleep in the Platform's sleep, which a stop signal ends: the wait
// then fails with Stopped.

#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "deadline.hpp"
#include "ipu_driver/device.hpp"
#include "ipu_driver/registers.hpp"
#include "support/log.hpp"

namespace ipu_driver {

namespace {

constexpr std::chrono::microseconds poll_interval{100};

}  // namespace

std::expected<void, DriverError> Device::write_sync_mark(RegisterOffset register_offset,
                                                         std::uint32_t mark) const {
  if (mark > reg::hsp_mark_max) {
    return std::unexpected(DriverError::invalid("HSP mark out of range"));
  }
  if (register_offset != reg::hsp_mark && register_offset != reg::hsp_sync_control) {
    return std::unexpected(DriverError::invalid(fmt::format(
        "{:#x} is not an HSP synchronization control register", register_offset.number())));
  }
  if (auto written = write_config(register_offset, mark); !written) return written;
  // The read-back makes sure the posted write has reached the card before
  // the caller goes on.
  auto flushed = read_config(register_offset);
  if (!flushed) return std::unexpected(std::move(flushed.error()));
  return {};
}

std::expected<void, DriverError> Device::set_mark(std::uint32_t mark) const {
  return write_sync_mark(reg::hsp_mark, mark);
}

std::expected<void, DriverError> Device::wait_mark(RegisterOffset register_offset,
                                                   std::uint32_t expected,
                                                   std::chrono::nanoseconds timeout) const {
  // The events' fields are built only for a sink that hears them: a load
  // waits on every batch.
  if (support::log::enabled(support::log::Level::Trace)) {
    support::log::trace(
        "waiting for HSP mark",
        {{"register", fmt::format("{:#x}", register_offset.number())},
         {"expected", expected},
         {"timeout_ms", std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()}});
  }
  const std::chrono::nanoseconds deadline = detail::deadline_after(platform_->now(), timeout);
  std::uint32_t observed = 0;
  while (true) {
    auto value = read_config(register_offset);
    if (!value) return std::unexpected(std::move(value.error()));
    observed = *value & reg::hsp_mark_mask;
    if (observed == expected) break;
    if (platform_->now() >= deadline) {
      return std::unexpected(
          DriverError::timeout(fmt::format("HSP register {:#x}: expected {}, observed {}",
                                           register_offset.number(), expected, observed)));
    }
    if (const int stop = platform_->sleep_for(poll_interval); stop != 0) {
      return std::unexpected(DriverError::stopped(stop));
    }
  }
  if (support::log::enabled(support::log::Level::Trace)) {
    support::log::trace(
        "observed HSP mark",
        {{"register", fmt::format("{:#x}", register_offset.number())}, {"observed", observed}});
  }
  return {};
}

std::expected<void, DriverError> Device::wait_autoloader(std::chrono::nanoseconds timeout) const {
  const std::chrono::nanoseconds deadline = detail::deadline_after(platform_->now(), timeout);
  while (true) {
    auto control = read_config(reg::autoloader_control);
    if (!control) return std::unexpected(std::move(control.error()));
    if ((*control & reg::autoloader_busy) == 0) return {};
    if (platform_->now() >= deadline) {
      return std::unexpected(DriverError::timeout("hardware autoloader"));
    }
    if (const int stop = platform_->sleep_for(poll_interval); stop != 0) {
      return std::unexpected(DriverError::stopped(stop));
    }
  }
}

}  // namespace ipu_driver
