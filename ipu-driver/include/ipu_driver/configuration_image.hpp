#pragma once
// The device-configuration image (CONFIG): its well-formedness on its own,
// for the replay and for a preflight that reads the image without a card.

#include <cstdint>
#include <expected>
#include <span>

#include "ipu_driver/error.hpp"

namespace ipu_driver {

// The number of register writes the image holds: Invalid "bad configuration
// image" without the magic, "bad configuration image size" when its length
// is not exactly the header and that many records.
[[nodiscard]] std::expected<std::uint32_t, DriverError> configuration_record_count(
    std::span<const std::uint8_t> image);

}  // namespace ipu_driver
