#pragma once
// The device-configuration image (CONFIG), a captured list of register
// writes, all integers unsigned 32-bit little-endian:
//
//   image  := magic count record*        exactly 12 + 8 * count bytes
//   magic  := "IPUCFG1" 0x00
//   count  := u32le
//   record := offset:u32le value:u32le   applied in file order
//
// Offsets are byte offsets into the configuration space; the image does not
// check them (the replay's configuration access does, record by record). The
// one reader and writer of the format: the replay, the preflight, ipucfg and
// the tests all go through them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "ipu_driver/error.hpp"

namespace ipu_driver {

inline constexpr std::array<std::uint8_t, 8> configuration_magic{'I', 'P', 'U', 'C',
                                                                 'F', 'G', '1', 0};
inline constexpr std::size_t configuration_header_bytes = 12;
inline constexpr std::size_t configuration_record_bytes = 8;

// One register write of the image.
struct ConfigurationRecord {
  std::uint32_t offset = 0;
  std::uint32_t value = 0;
  friend bool operator==(const ConfigurationRecord&, const ConfigurationRecord&) = default;
};

// What bytes are, judged by the header and the length it asks for: an
// image, or the first thing that keeps them from being one. Each reader words
// what it refuses its own way (the replay with the driver's fixed texts,
// ipucfg with the numbers).
struct ConfigurationLayout {
  enum class Shape : std::uint8_t {
    Image,      // the magic, and exactly the records the count gives
    Short,      // shorter than the header
    NoMagic,    // the first 8 bytes are not the magic
    WrongSize,  // longer or shorter than the header and `count` records
  };
  Shape shape = Shape::Short;
  std::uint32_t count = 0;          // Image and WrongSize: the header's count
  std::uint64_t expected_size = 0;  // Image and WrongSize: 12 + 8 * count
};
[[nodiscard]] ConfigurationLayout configuration_layout(std::span<const std::uint8_t> bytes);

// A well-formed image, read in place; `bytes` must outlive it.
class ConfigurationImage {
 public:
  // Invalid "bad configuration image" when the bytes are too short for the
  // header or lack the magic, "bad configuration image size" when their
  // length is not exactly the header and the records its count gives.
  [[nodiscard]] static std::expected<ConfigurationImage, DriverError> read(
      std::span<const std::uint8_t> bytes);

  [[nodiscard]] std::uint32_t count() const { return count_; }
  // Record `index`, which must be below count().
  [[nodiscard]] ConfigurationRecord record(std::uint32_t index) const;
  // Where record `index` starts in the image.
  [[nodiscard]] static std::size_t record_position(std::size_t index) {
    return configuration_header_bytes + configuration_record_bytes * index;
  }

 private:
  ConfigurationImage(std::span<const std::uint8_t> bytes, std::uint32_t count)
      : bytes_(bytes), count_(count) {}

  std::span<const std::uint8_t> bytes_;
  std::uint32_t count_;
};

// The image of `records`; nothing when they are more than a 32-bit count
// holds.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> write_configuration_image(
    std::span<const ConfigurationRecord> records);

}  // namespace ipu_driver
