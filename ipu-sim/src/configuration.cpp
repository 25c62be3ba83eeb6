/*
 * Parses a captured configuration image into a map from register offset to final value, rejecting
 * bytes whose magic or length does not fit.
 */
#include "configuration.hpp"

#include <algorithm>
#include <array>

#include "support/bytes.hpp"

namespace ipu_sim {

std::optional<std::map<std::uint32_t, std::uint32_t>> configuration_records(
    std::span<const std::uint8_t> image) {
  static constexpr std::array<std::uint8_t, 8> magic{'I', 'P', 'U', 'C', 'F', 'G', '1', 0};
  constexpr std::size_t header = 12;
  constexpr std::size_t record = 8;
  if (image.size() < header || !std::equal(magic.begin(), magic.end(), image.begin())) {
    return std::nullopt;
  }
  const std::uint64_t count = support::load_le32(image.data() + 8);
  // The length must match exactly: two records need 12 + 8 * 2 = 28 bytes.
  if (image.size() != header + record * count) return std::nullopt;
  std::map<std::uint32_t, std::uint32_t> values;
  for (std::size_t at = header; at < image.size(); at += record) {
    // Assignment lets a later record for the same offset replace the earlier one.
    values[support::load_le32(image.data() + at)] = support::load_le32(image.data() + at + 4);
  }
  return values;
}

}  // namespace ipu_sim
