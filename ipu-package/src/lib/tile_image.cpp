// Tile image reconstruction: the segments of one tile become one contiguous
// image starting at the lowest segment address, zero wherever no segment
// supplies data; where segments overlap, the later one in the list wins.
//
// A validated application cannot make any of this fail. The loader validates
// first, but the function is public, so an unvalidated application whose
// segment reaches past 32-bit addresses or carries more data than its memory
// size is refused here rather than written outside the image.

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "ipu_package/application.hpp"
#include "support/checked.hpp"
#include "support/log.hpp"

namespace ipu_package {

std::expected<std::vector<std::uint8_t>, PackageError> Application::tile_image(
    PhysicalTile physical_tile) const {
  const auto tile = std::find_if(tiles.begin(), tiles.end(), [&](const TileImage& image) {
    return image.physical_tile == physical_tile;
  });
  if (tile == tiles.end()) {
    return std::unexpected(
        PackageError::invalid(fmt::format("unknown tile {}", physical_tile.number())));
  }
  if (tile->segments.empty()) {
    return std::unexpected(PackageError::invalid("tile has no loadable segments"));
  }

  // Zero-size segments count for the base too: the base is where the image's
  // first byte belongs, and the caller derives it from the same segments.
  std::uint32_t load_base = tile->segments.front().address;
  for (const Segment& segment : tile->segments) load_base = std::min(load_base, segment.address);

  std::uint32_t image_bytes = 0;
  for (const Segment& segment : tile->segments) {
    const auto end = support::checked_add(segment.address, segment.memory_size);
    if (!end) {
      return std::unexpected(PackageError::invalid(fmt::format(
          "segment on tile {} at 0x{:x} with memory_size={} extends past 32-bit addresses",
          physical_tile.number(), segment.address, segment.memory_size)));
    }
    if (segment.data.size() > segment.memory_size) {
      return std::unexpected(PackageError::invalid(fmt::format(
          "segment on tile {} at 0x{:x} has data_size={} beyond memory_size={}",
          physical_tile.number(), segment.address, segment.data.size(), segment.memory_size)));
    }
    image_bytes = std::max(image_bytes, *end - load_base);
  }

  if (support::log::enabled(support::log::Level::Trace)) {
    support::log::trace("reconstructing tile image",
                        {{"physical_tile", physical_tile.number()},
                         {"load_base", fmt::format("0x{:x}", load_base)},
                         {"image_bytes", image_bytes}});
  }
  std::vector<std::uint8_t> image;
  image.reserve(image_bytes);
  // Segments usually come in address order without overlapping data; then
  // each byte of the image is written once, the gaps as zeros and the rest
  // straight from the segments. Otherwise the later segment must win where
  // data overlaps, so the image is zeroed and the segments copied in order.
  bool ascending = true;
  for (const Segment& segment : tile->segments) {
    if (segment.data.empty()) continue;
    const std::size_t offset = segment.address - load_base;
    if (offset < image.size()) {
      ascending = false;
      break;
    }
    image.resize(offset);
    image.insert(image.end(), segment.data.begin(), segment.data.end());
  }
  if (ascending) {
    image.resize(image_bytes);
    return image;
  }
  image.assign(image_bytes, 0);
  for (const Segment& segment : tile->segments) {
    if (segment.data.empty()) continue;
    std::memcpy(image.data() + (segment.address - load_base), segment.data.data(),
                segment.data.size());
  }
  return image;
}

}  // namespace ipu_package
