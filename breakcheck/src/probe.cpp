/*
 * Builds one program for each tile number from 0 to tile_count - 1, each with a single step that
 * runs trap_routine. The step's output and its one input share the same absolute address, the base
 * of tile memory. A count of 0 gives an empty list.
 */
#include "breakcheck/probe.hpp"

#include "support/c600.hpp"

namespace breakcheck {

std::vector<ipu_codegen::TileProgram> probe_programs(std::uint16_t tile_count) {
  std::vector<ipu_codegen::TileProgram> programs;
  programs.reserve(tile_count);
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    ipu_codegen::ComputeStep step{
        .symbol = std::string(trap_routine),
        .output_address = ipu_codegen::TileAddress::absolute(support::c600::tile_memory_base),
        .input_addresses = {ipu_codegen::TileAddress::absolute(support::c600::tile_memory_base)},
        .arguments = {},
        .profile = {},
    };
    // A braced list of steps would copy the step out of its initializer list.
    ipu_codegen::TileProgram program{.tile = tile, .steps = {}};
    program.steps.emplace_back(std::move(step));
    programs.push_back(std::move(program));
  }
  return programs;
}

}  // namespace breakcheck
