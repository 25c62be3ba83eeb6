#include "signature.hpp"

namespace ipu_sim {

std::optional<std::string> check_bootloader_signature(std::span<const std::uint8_t> bootloader) {
  (void)bootloader;
  return std::nullopt;
}

}  // namespace ipu_sim
