#pragma once
// The captured configuration as the card holds the host to it. Outside the
// load protocol's registers the configuration space belongs to the captured
// configuration until the application has passed its initial
// synchronisation, and to the application after it. A write in between
// changes the exchange fabric under the bootloader: the application never
// synchronises. A card handed the configuration the host was given also
// checks, at the first autoloader job, that every record's value is in
// place.

#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include "card_context.hpp"
#include "config_space.hpp"

namespace ipu_sim {

// The records of an "IPUCFG1" image (magic, u32 count, count offset/value
// pairs, little-endian, nothing after them), offset -> last value; nothing
// when the bytes are not such an image.
[[nodiscard]] std::optional<std::map<std::uint32_t, std::uint32_t>> configuration_records(
    std::span<const std::uint8_t> image);

class CapturedConfiguration {
 public:
  CapturedConfiguration(CardContext& card, const ConfigSpace& space) : card_(card), space_(space) {}

  // The image the host was given; one the card cannot read is ignored (the
  // host has to refuse it).
  void expect(std::span<const std::uint8_t> image) { records_ = configuration_records(image); }

  // A host write to a plain register before the application runs: a
  // violation once the load has begun, or before it when the card holds
  // the configuration and no record of it sets the register.
  void check_write(std::uint32_t offset, std::uint32_t value, bool load_begun);

  // Whether every record's value is in place (the load protocol's registers
  // aside); diagnoses the first that is not.
  [[nodiscard]] bool in_place();

  // A register outside the load protocol changed during the load.
  [[nodiscard]] bool disturbed() const { return disturbed_; }

 private:
  CardContext& card_;
  const ConfigSpace& space_;
  // Offset -> the last record's value, when the card was handed an image.
  std::optional<std::map<std::uint32_t, std::uint32_t>> records_;
  bool disturbed_ = false;
};

}  // namespace ipu_sim
