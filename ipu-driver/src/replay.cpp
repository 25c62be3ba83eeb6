// Configuration replay. The image (CONFIG) is a captured list of register
// writes:
//
//   image  := magic count record*        exactly 12 + 8 * count bytes
//   magic  := "IPUCFG1" 0x00
//   count  := u32le
//   record := offset:u32le value:u32le   applied in file order
//
// The capture also recorded the host-sync handshake of the session it came
// from; replaying those writes would hand the device side marks it never
// asked for, so they are skipped and both registers are cleared instead.

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "ipu_driver/configuration_image.hpp"
#include "ipu_driver/device.hpp"
#include "ipu_driver/registers.hpp"
#include "support/log.hpp"

namespace ipu_driver {

namespace {

constexpr std::array<std::uint8_t, 8> config_magic{'I', 'P', 'U', 'C', 'F', 'G', '1', 0};
constexpr std::size_t config_header_bytes = 12;
constexpr std::size_t config_record_bytes = 8;

bool is_host_sync_register(std::uint32_t offset) {
  return offset == reg::hsp_mark || offset == reg::hsp_sync_control;
}

}  // namespace

std::expected<std::uint32_t, DriverError> configuration_record_count(
    std::span<const std::uint8_t> image) {
  if (image.size() < config_header_bytes ||
      !std::equal(config_magic.begin(), config_magic.end(), image.begin())) {
    return std::unexpected(DriverError::invalid("bad configuration image"));
  }
  auto count = read_u32(image, 8);
  if (!count) return std::unexpected(std::move(count.error()));
  const std::uint64_t expected_size =
      config_header_bytes + config_record_bytes * std::uint64_t{*count};
  if (image.size() != expected_size) {
    return std::unexpected(DriverError::invalid("bad configuration image size"));
  }
  return *count;
}

std::expected<void, DriverError> Device::replay_configuration(
    std::span<const std::uint8_t> image) const {
  auto count = configuration_record_count(image);
  if (!count) return std::unexpected(std::move(count.error()));
  support::log::info("replaying device configuration", {{"register_writes", *count}});

  std::uint32_t skipped = 0;
  for (std::uint32_t i = 0; i < *count; ++i) {
    const std::size_t at = config_header_bytes + config_record_bytes * std::size_t{i};
    auto offset = read_u32(image, at);
    if (!offset) return std::unexpected(std::move(offset.error()));
    auto value = read_u32(image, at + 4);
    if (!value) return std::unexpected(std::move(value.error()));
    if (is_host_sync_register(*offset)) {
      ++skipped;
      continue;
    }
    if (auto written = write_config(*offset, *value); !written) return written;
  }

  if (auto cleared = clear_host_sync_marks(); !cleared) return cleared;
  support::log::debug("discarded captured HSP protocol writes",
                      {{"skipped_host_sync_writes", skipped}});
  return {};
}

std::expected<void, DriverError> Device::clear_host_sync_marks() const {
  for (const std::uint32_t hsp : {reg::hsp_mark, reg::hsp_sync_control}) {
    if (auto written = write_config(hsp, 0); !written) return written;
    auto value = read_config(hsp);
    if (!value) return std::unexpected(std::move(value.error()));
    const std::uint32_t observed = *value & reg::hsp_mark_mask;
    if (observed != 0) {
      return std::unexpected(DriverError::invalid(
          fmt::format("HSP register {:#x} did not clear: observed {}", hsp, observed)));
    }
  }
  return {};
}

}  // namespace ipu_driver
