#pragma once
// An application whose batches share one tile shape, and where a batch
// changes the shape of one of its tiles: the loader may leave in place what
// the last batch set wherever a tile keeps its shape, and must clear it
// wherever a tile's shape changes. Each image starts with a halt, so that
// the tiles of the simulated card stop before they touch their memory.

#include <cstddef>
#include <string>

#include "ipu_package/application.hpp"

namespace ipu_driver_test {

// 640 tiles, physical 0, 1, ... in package order. The data differ from
// tile to tile; the shape (the frames and where segments have data) is the
// same for every tile but the one a batch changes.
[[nodiscard]] ipu_package::Application reshaped_batches_application();

// What batch `b` of that application changes, for a test's messages.
[[nodiscard]] std::string reshaped_batch_change(std::size_t b);

}  // namespace ipu_driver_test
