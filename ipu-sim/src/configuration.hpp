#pragma once
// The captured configuration as the card checks it: the register each
// record sets and the value its last record leaves there.

#include <cstdint>
#include <map>
#include <optional>
#include <span>

namespace ipu_sim {

// The records of an "IPUCFG1" image (magic, u32 count, count offset/value
// pairs, little-endian, nothing after them), offset -> last value; nothing
// when the bytes are not such an image.
[[nodiscard]] std::optional<std::map<std::uint32_t, std::uint32_t>> configuration_records(
    std::span<const std::uint8_t> image);

}  // namespace ipu_sim
