#include "batch_shapes.hpp"

#include <functional>
#include <utility>

#include "ipu_driver/transport.hpp"
#include "pattern.hpp"
#include "support/bytes.hpp"

namespace ipu_driver_test {

namespace {

using ipu_package::Segment;
using ipu_package::TileImage;
namespace transport = ipu_driver::transport;
constexpr std::uint32_t base = transport::image_address;

Segment segment(std::uint32_t offset, std::size_t data, std::uint32_t memory, std::uint32_t t) {
  return Segment{base + offset, memory, pattern(data, static_cast<std::uint8_t>(t * 7 + offset)),
                 5};
}

// Every tile's shape unless its batch changes it: code from the image's
// start, data after a gap that ends inside its memory size; 21 frames.
TileImage shaped_tile(std::uint32_t t) {
  TileImage tile;
  tile.physical_tile = ipu_package::PhysicalTile{t};
  tile.entry_point = base;
  tile.diagnostic_address = 0x58000;
  tile.segments.push_back(segment(0, 3000, 3000, t));
  support::store_le32(tile.segments[0].data.data(), 0x45000000);  // halt
  tile.segments.push_back(segment(18000, 1200, 2000, t));
  return tile;
}

struct Change {
  const char* what;
  std::size_t tile;  // within the batch
  std::function<void(TileImage&)> apply;
};

// Batch b changes tile `tile` of its batch as `apply` says; the others keep
// the shape, so every batch after a change also shows the way back.
const Change changes[] = {
    {"no tile changes: the first batch", 0, {}},
    {"no tile changes: the same shape again", 0, {}},
    {"a tile's code is shorter, its frames the same", 5,
     [](TileImage& tile) { tile.segments[0].data.resize(1900); }},
    {"a tile has an extra segment in its zeros", 7,
     [](TileImage& tile) {
       tile.segments.push_back(segment(10000, 300, 300, tile.physical_tile.number()));
     }},
    {"a tile has one frame more, moving every later tile", 9,
     [](TileImage& tile) { tile.segments[1].address += 992; }},
    {"a tile's data moves by one byte, its frames the same", 20,
     [](TileImage& tile) { tile.segments[1].address += 1; }},
    {"the batch's last tile is shorter", 63,
     [](TileImage& tile) {
       tile.segments[1].address = base + 16000;
       tile.segments[1].memory_size = 1200;
     }},
    {"a tile lists its segments the other way round", 0,
     [](TileImage& tile) { std::swap(tile.segments[0], tile.segments[1]); }},
    {"a tile's data segment has no data left", 33,
     [](TileImage& tile) { tile.segments[1].data.clear(); }},
    {"no tile changes: the shape after all those changes", 0, {}},
};

}  // namespace

ipu_package::Application reshaped_batches_application() {
  ipu_package::Application app;
  for (std::size_t b = 0; b < std::size(changes); ++b) {
    for (std::size_t j = 0; j < transport::batch_tiles; ++j) {
      TileImage tile = shaped_tile(static_cast<std::uint32_t>(b * transport::batch_tiles + j));
      if (changes[b].apply && j == changes[b].tile) changes[b].apply(tile);
      app.tiles.push_back(std::move(tile));
    }
  }
  return app;
}

std::string reshaped_batch_change(std::size_t b) {
  return b < std::size(changes) ? changes[b].what : "";
}

}  // namespace ipu_driver_test
