/*
 * Turns a captured configuration image into a map and holds the host's register writes against it.
 * check_write() uses the map to tell expected writes before the load from unexpected ones, and
 * in_place() later compares it with the window's words. Both only report; storing a value stays
 * with the caller.
 */
#include "configuration.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "register_map.hpp"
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
  // Held in 64 bits so that a huge count cannot wrap the size test below. Two records need exactly
  // 12 + 8 * 2 = 28 bytes; a count of 0 gives an empty map, not a refusal.
  const std::uint64_t count = support::load_le32(image.data() + 8);
  if (image.size() != header + record * count) return std::nullopt;
  std::map<std::uint32_t, std::uint32_t> values;
  for (std::size_t at = header; at < image.size(); at += record) {
    values[support::load_le32(image.data() + at)] = support::load_le32(image.data() + at + 4);
  }
  return values;
}

void CapturedConfiguration::check_write(std::uint32_t offset, std::uint32_t value,
                                        bool load_begun) {
  const bool captured = records_ && records_->contains(offset);
  if (!load_begun && (!records_ || captured)) return;
  card_.diagnose(fmt::format(
      "register {:#x} written with {:#x} before the application's initial synchronisation ({})",
      offset, value,
      load_begun ? "the load has begun" : "no record of the captured configuration sets it"));
  disturbed_ = true;
}

bool CapturedConfiguration::in_place() {
  if (!records_) return true;
  // Offsets come straight from the image and word() indexes without a bounds check, so the range
  // and alignment tests precede it: offset 6 would read word 1.
  for (const auto& [offset, value] : *records_) {
    // The debug windows are not plain registers, and the load protocol's
    // registers are the host's to set. An offset outside the window the
    // host refuses to replay.
    if (offset > hw::last_register || offset % 4 != 0 || in_tile_debug_windows(offset) ||
        !register_at(offset).captured) {
      continue;
    }
    if (space_.word(offset) != value) {
      card_.diagnose(fmt::format("register {:#x} holds {:#x} at the first autoloader job, not "
                                 "{:#x} of the captured configuration",
                                 offset, space_.word(offset), value));
      return false;
    }
  }
  return true;
}

}  // namespace ipu_sim
