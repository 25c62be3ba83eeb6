// Reading and writing configuration images. The length is computed in 64-bit
// arithmetic, so that no count can make 12 + 8 * count wrap.

#include "ipu_driver/configuration_image.hpp"

#include <algorithm>

#include "support/bytes.hpp"

namespace ipu_driver {

ConfigurationLayout configuration_layout(std::span<const std::uint8_t> bytes) {
  using Shape = ConfigurationLayout::Shape;
  if (bytes.size() < configuration_header_bytes) return {.shape = Shape::Short};
  if (!std::equal(configuration_magic.begin(), configuration_magic.end(), bytes.begin())) {
    return {.shape = Shape::NoMagic};
  }
  const std::uint32_t count = support::load_le32(bytes.data() + configuration_magic.size());
  const std::uint64_t expected =
      configuration_header_bytes + std::uint64_t{configuration_record_bytes} * count;
  return {.shape = bytes.size() == expected ? Shape::Image : Shape::WrongSize,
          .count = count,
          .expected_size = expected};
}

std::expected<ConfigurationImage, DriverError> ConfigurationImage::read(
    std::span<const std::uint8_t> bytes) {
  const ConfigurationLayout layout = configuration_layout(bytes);
  switch (layout.shape) {
    case ConfigurationLayout::Shape::Image: break;
    case ConfigurationLayout::Shape::Short:
    case ConfigurationLayout::Shape::NoMagic:
      return std::unexpected(DriverError::invalid("bad configuration image"));
    case ConfigurationLayout::Shape::WrongSize:
      return std::unexpected(DriverError::invalid("bad configuration image size"));
  }
  return ConfigurationImage(bytes, layout.count);
}

ConfigurationRecord ConfigurationImage::record(std::uint32_t index) const {
  const std::uint8_t* at = bytes_.data() + record_position(index);
  return ConfigurationRecord{support::load_le32(at), support::load_le32(at + 4)};
}

std::optional<std::vector<std::uint8_t>> write_configuration_image(
    std::span<const ConfigurationRecord> records) {
  if (records.size() > 0xFFFFFFFFu) return std::nullopt;
  std::vector<std::uint8_t> image(configuration_magic.begin(), configuration_magic.end());
  image.reserve(configuration_header_bytes + configuration_record_bytes * records.size());
  support::append_le32(image, static_cast<std::uint32_t>(records.size()));
  for (const ConfigurationRecord& r : records) {
    support::append_le32(image, r.offset);
    support::append_le32(image, r.value);
  }
  return image;
}

}  // namespace ipu_driver
