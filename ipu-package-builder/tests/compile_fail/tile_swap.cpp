// Compiled, never run, by the tile_numbers_* tests. With TILE_SWAP naming a
// case, that call passes a tile number of one numbering where the other is
// expected, which must not compile. Without it every call passes the right
// numbering and the file compiles: the control, which shows that a failing
// case fails for the swap and not for some other fault of this file.

#include "ipu_exchange/topology.hpp"
#include "ipu_package/application.hpp"
#include "ipu_package_builder/package.hpp"
#include "support/tile.hpp"

#ifndef TILE_SWAP
#define TILE_SWAP 0
#endif
#define TILE_SWAP_IS(name) (TILE_SWAP == TILE_SWAP_##name)
#define TILE_SWAP_build_tile 1
#define TILE_SWAP_runtime_symbols 2
#define TILE_SWAP_debug_map 3
#define TILE_SWAP_tile_image 4
#define TILE_SWAP_image_field 5
#define TILE_SWAP_topology 6

namespace {

using support::LogicalTile;
using support::PhysicalTile;

[[maybe_unused]] bool every_interface(const ipu_codegen::GeneratedProgram& generated,
                                      const ipu_codegen::TileBuildContext& context,
                                      ipu_package::Application& application) {
  // Logical tile 2 is physical tile 64 on the C600.
  const LogicalTile logical{2};
  const PhysicalTile physical{64};
  bool built = true;

#if TILE_SWAP_IS(build_tile)
  built &= ipu_codegen::build_tile(logical, physical, generated, {}, context).has_value();
#else
  built &= ipu_codegen::build_tile(physical, logical, generated, {}, context).has_value();
#endif

#if TILE_SWAP_IS(runtime_symbols)
  built &= ipu_codegen::runtime_symbols(physical, 0x60000, 0).has_value();
#else
  built &= ipu_codegen::runtime_symbols(logical, 0x60000, 0).has_value();
#endif

#if TILE_SWAP_IS(debug_map)
  built &=
      ipu_codegen::add_generated_debug_map(application, logical, 0x60000, generated).has_value();
#else
  built &=
      ipu_codegen::add_generated_debug_map(application, physical, 0x60000, generated).has_value();
#endif

#if TILE_SWAP_IS(tile_image)
  built &= application.tile_image(logical).has_value();
#else
  built &= application.tile_image(physical).has_value();
#endif

  ipu_package::TileImage image;
#if TILE_SWAP_IS(image_field)
  image.physical_tile = logical;
#else
  image.physical_tile = physical;
#endif
  built &= image.physical_tile == physical;

  const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();
#if TILE_SWAP_IS(topology)
  built &= topology.physical(physical) == logical;
#else
  built &= topology.physical(logical) == physical;
#endif
  return built;
}

}  // namespace
