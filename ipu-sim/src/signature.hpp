#pragma once
// The card refuses a bootloader that does not begin with the signature of
// the secondary bootloader the SDK ships.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ipu_sim {

// Why `bootloader` is not the secondary bootloader, or nothing.
[[nodiscard]] std::optional<std::string> check_bootloader_signature(
    std::span<const std::uint8_t> bootloader);

}  // namespace ipu_sim
