/*
 * Builds one program per tile, for tiles 0 to tile_count - 1. Each holds a single compute step
 * that runs the trap routine with the tile's memory base as its output and only input address.
 */
#include "breakcheck/probe.hpp"

namespace breakcheck {

std::vector<ipu_codegen::TileProgram> probe_programs(std::uint16_t tile_count) {
  std::vector<ipu_codegen::TileProgram> programs;
  programs.reserve(tile_count);
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    ipu_codegen::ComputeStep step{
        .symbol = std::string(trap_routine),
        .output_address = ipu_codegen::TileAddress::absolute(tile_memory_base),
        .input_addresses = {ipu_codegen::TileAddress::absolute(tile_memory_base)},
        .arguments = {},
        .profile = {},
    };
    programs.push_back(ipu_codegen::TileProgram{.tile = tile, .steps = {std::move(step)}});
  }
  return programs;
}

}  // namespace breakcheck
