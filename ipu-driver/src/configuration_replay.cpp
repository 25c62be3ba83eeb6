// Configuration replay: the captured register writes of the image (CONFIG,
// ipu_driver/configuration_image.hpp) written into the configuration space
// in file order.
//
// The capture also recorded the host-sync handshake of the session it came
// from; replaying those writes would hand the device side marks it never
// asked for, so they are skipped and both registers are cleared instead.

#include <cstdint>

#include <fmt/format.h>

#include "ipu_driver/configuration_image.hpp"
#include "ipu_driver/device.hpp"
#include "ipu_driver/registers.hpp"
#include "support/log.hpp"

namespace ipu_driver {

namespace {

bool is_host_sync_register(RegisterOffset offset) {
  return offset == reg::hsp_mark || offset == reg::hsp_sync_control;
}

}  // namespace

std::expected<void, DriverError> Device::replay_configuration(
    std::span<const std::uint8_t> image) const {
  // The event names the header's count before the length is held against
  // it, so a log of a refused image says how many writes it claimed.
  if (const ConfigurationLayout layout = configuration_layout(image);
      layout.shape == ConfigurationLayout::Shape::Image ||
      layout.shape == ConfigurationLayout::Shape::WrongSize) {
    support::log::info("replaying device configuration", {{"register_writes", layout.count}});
  }
  auto configuration = ConfigurationImage::read(image);
  if (!configuration) return std::unexpected(std::move(configuration.error()));

  std::uint32_t skipped = 0;
  for (std::uint32_t i = 0; i < configuration->count(); ++i) {
    const ConfigurationRecord record = configuration->record(i);
    const RegisterOffset target(record.offset);
    if (is_host_sync_register(target)) {
      ++skipped;
      continue;
    }
    if (auto written = write_config(target, record.value); !written) return written;
  }

  if (auto cleared = clear_host_sync_marks(); !cleared) return cleared;
  support::log::debug("discarded captured HSP protocol writes",
                      {{"skipped_host_sync_writes", skipped}});
  return {};
}

std::expected<void, DriverError> Device::clear_host_sync_marks() const {
  for (const RegisterOffset hsp : {reg::hsp_mark, reg::hsp_sync_control}) {
    if (auto written = write_config(hsp, 0); !written) return written;
    auto value = read_config(hsp);
    if (!value) return std::unexpected(std::move(value.error()));
    const std::uint32_t observed = *value & reg::hsp_mark_mask;
    if (observed != 0) {
      return std::unexpected(DriverError::invalid(
          fmt::format("HSP register {:#x} did not clear: observed {}", hsp.number(), observed)));
    }
  }
  return {};
}

}  // namespace ipu_driver
