#include "breakcheck/record.hpp"

#include <fmt/format.h>

#include "ipu_elf/sha256.hpp"
#include "support/file.hpp"

namespace breakcheck {

std::string describe_bytes(std::span<const std::uint8_t> bytes) {
  ipu_elf::Sha256 sha;
  sha.update(bytes);
  const auto digest = sha.finish();
  // The library fails only when it runs out of memory; the recording then
  // says so rather than giving a digest that matches nothing.
  return fmt::format("sha256={} size={}", digest ? ipu_elf::Sha256::hex(*digest) : "unknown",
                     bytes.size());
}

std::optional<std::string> describe_input(const std::filesystem::path& path) {
  const auto bytes = support::read_file(path, support::input_limit);
  if (!bytes) return std::nullopt;
  return describe_bytes(*bytes);
}

}  // namespace breakcheck
