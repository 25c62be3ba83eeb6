// The secondary bootloader the SDK ships begins with a signature; the card
// refuses to place anything else on its tiles.

#include "signature.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ipu_sdk/bootloader.hpp"

namespace ipu_sim {

std::optional<std::string> check_bootloader_signature(std::span<const std::uint8_t> bootloader) {
  const auto& signature = ipu_sdk::bootloader_signature;
  if (bootloader.size() < signature.size() ||
      !std::equal(signature.begin(), signature.end(), bootloader.begin())) {
    std::string head;
    for (std::size_t i = 0; i < std::min(bootloader.size(), signature.size()); ++i) {
      head += fmt::format("{:02x}", bootloader[i]);
    }
    return fmt::format("the data does not begin with the bootloader signature (found {})",
                       head.empty() ? "nothing" : head);
  }
  return std::nullopt;
}

}  // namespace ipu_sim
