#include "ipu_recording/header.hpp"

#include <fmt/format.h>

#include "support/file.hpp"
#include "support/sha256.hpp"

namespace ipu_recording {

std::string describe_bytes(std::span<const std::uint8_t> bytes) {
  return fmt::format("sha256={} size={}", support::sha256_hex(bytes), bytes.size());
}

std::optional<std::string> describe_input(const std::filesystem::path& path) {
  const auto bytes = support::read_file(path, support::input_limit);
  if (!bytes) return std::nullopt;
  return describe_bytes(*bytes);
}

}  // namespace ipu_recording
