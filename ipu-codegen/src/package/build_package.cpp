// The package build driver. In order: check the programs and data, compile
// the runtime once, link it once for sizing, lay out the one memory map every
// tile shares, emit every program twice (to size the code block, then at its
// final address), build every tile with its own runtime link, and assemble,
// describe and validate the application.

#include <algorithm>
#include <utility>

#include "ipu_codegen/emit.hpp"
#include "ipu_codegen/package.hpp"
#include "ipu_exchange/topology.hpp"
#include "support/checked.hpp"
#include "support/file.hpp"

namespace ipu_codegen {

namespace layout = package_layout;
using memory::AddressRange;
using memory::TileMemoryMap;

namespace {

template <typename T>
using Result = std::expected<T, PackageBuildError>;

std::unexpected<PackageBuildError> fail(PackageBuildError error) { return std::unexpected(std::move(error)); }

// Memory-map errors reach the user through their text under Invalid.
std::unexpected<PackageBuildError> fail(const memory::MemoryLayoutError& error) {
  return std::unexpected(PackageBuildError::invalid(error.display()));
}

// Demands that programs[i] be the program of tile i, for every tile. The driver later uses the
// list position as the logical tile number, so a permuted list would give tiles each other's code.
// Tiles 0, 2, 1 with a tile_count of 3 fail at i = 1.
bool programs_cover_topology(std::span<const TileProgram> programs, std::uint16_t tile_count) {
  if (programs.size() != tile_count) return false;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    if (programs[i].tile != i) return false;
  }
  return true;
}

// Names the symbols that the sizing link and every tile's link are told to keep: two fixed ones,
// which generated code can need without any compute step naming them, and those collected from the
// steps.
std::vector<std::string> retained_runtime_symbols(std::span<const TileProgram> programs) {
  std::vector<std::string> retained{"korvane_static_complete", "korvane_static_worker_barrier"};
  for (const TileProgram& program : programs) collect_compute_symbols(retained, program.steps);
  // std::unique drops only adjacent duplicates, so the sort has to come first; many tiles calling
  // the same kernel then leave one entry.
  std::sort(retained.begin(), retained.end());
  retained.erase(std::unique(retained.begin(), retained.end()), retained.end());
  return retained;
}

// Tile-program data of all tiles shares the one layout, so overlapping or
// touching ranges of different tiles become one reservation.
Result<void> reserve_tile_data(TileMemoryMap& map, std::span<const TileProgramData> data) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  ranges.reserve(data.size());
  for (const TileProgramData& entry : data) {
    const auto length = support::narrow<std::uint32_t>(entry.data.size());
    if (!length) return fail(length.error());
    const auto end = support::checked_add(entry.address, *length);
    if (!end) return fail(PackageBuildError::invalid("tile data range overflow"));
    ranges.emplace_back(entry.address, *end);
  }
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> merged;
  // With the ranges sorted by start, each one either extends the last merged range or begins a new
  // one. For example 0x100-0x140, 0x120-0x130 and 0x140-0x180 become 0x100-0x180: the second lies
  // inside the first, so the max keeps 0x140 as the end, and the third touches that end.
  for (const auto& range : ranges) {
    if (!merged.empty() && range.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  for (const auto& [start, end] : merged) {
    // Entries that meet were merged above, so an Overlap error here points at an earlier
    // reservation or at memory the map does not cover.
    if (auto reserved = map.reserve("tile-program data", {start, end}); !reserved) return fail(reserved.error());
  }
  return {};
}

// The map is keyed by row start and filled across all programs, so a start that several tiles use
// is reserved once. Rows with different starts are not merged as tile data is: if they overlap,
// the second reservation fails.
Result<void> reserve_exchange_rows(TileMemoryMap& map, std::span<const TileProgram> programs) {
  std::map<std::uint32_t, std::uint32_t> rows;
  for (const TileProgram& program : programs) {
    if (auto collected = collect_exchange_rows(rows, program.steps); !collected) return collected;
  }
  for (const auto& [start, end] : rows) {
    if (auto reserved = map.reserve("exchange rows", {start, end}); !reserved) return fail(reserved.error());
  }
  return {};
}

}  // namespace

// Claims everything whose address is already fixed, so that generated code can then be placed in
// what remains. Each claim must fit inside one range still free, so the first clash ends the call,
// and the order decides which of two clashing claims the error names. Claims made before a failure
// stay in the map.
Result<void> reserve_shared_layout(TileMemoryMap& memory, const ipu_elf::LinkedImage& sizing,
                                   std::span<const TileProgramData> data, std::span<const TileProgram> programs) {
  if (auto reserved = reserve_linked_image(memory, sizing, "linked runtime"); !reserved) return reserved;
  if (auto reserved =
          memory.reserve("host exchange aperture", {layout::host_exchange_aperture, layout::runtime_state});
      !reserved) {
    return fail(reserved.error());
  }
  if (auto reserved = memory.reserve("runtime state", {layout::runtime_state, layout::runtime_region_high_start});
      !reserved) {
    return fail(reserved.error());
  }
  if (auto reserved = reserve_tile_data(memory, data); !reserved) return reserved;
  return reserve_exchange_rows(memory, programs);
}

// Returns the application for all tiles or the first error, with no partial result. The programs
// must be in logical tile order; data entries may come in any order, several to a tile. The stage
// hook may be empty.
Result<ipu_package::Application> build_tile_program_package(std::span<const TileProgram> programs,
                                                            std::span<const TileProgramData> data,
                                                            const ipu_elf::Toolchain& toolchain,
                                                            const std::filesystem::path& runtime_source,
                                                            const BuildStageHook& stage) {
  auto begin = [&stage](std::string_view name) {
    if (stage) stage(name);
  };
  const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();
  const auto tile_count = support::narrow<std::uint16_t>(topology.tile_count());
  if (!tile_count) return fail(tile_count.error());

  if (!programs_cover_topology(programs, *tile_count)) {
    return fail(PackageBuildError::invalid("finalized tile programs must cover every C600 logical tile in order"));
  }
  // An empty payload is refused here because its zero-length range could otherwise disappear into
  // a touching range when tile data is merged.
  for (const TileProgramData& entry : data) {
    if (entry.tile >= *tile_count || entry.data.empty()) {
      return fail(PackageBuildError::invalid("tile-program data has an invalid tile or empty payload"));
    }
  }

  if (stage) {
    // Named before the compile decides, from whether the cache entry's files
    // are there: only for the caller's timings.
    const auto entry = toolchain.cached_artifact(runtime_source, {});
    // The error_code overload reports a file system failure as false instead of throwing, so it
    // counts as a compile. All three files must exist for a hit.
    std::error_code code;
    const bool cached = entry && std::filesystem::is_regular_file(entry->object, code) &&
                        std::filesystem::is_regular_file(entry->gp, code) &&
                        std::filesystem::is_regular_file(entry->metadata, code);
    begin(cached ? "runtime_cache_hit" : "runtime_compile");
  }
  const auto artifact = toolchain.compile(runtime_source, "static_runtime", {});
  if (!artifact) return fail(artifact.error());
  auto object = support::read_file(artifact->object, support::input_limit);
  if (!object) return fail(object.error());
  const std::vector<std::vector<std::uint8_t>> objects{std::move(*object)};
  // Parsed once for the sizing link and every tile's link.
  const auto prepared = ipu_elf::PreparedObjects::prepare(objects);
  if (!prepared) return fail(prepared.error());

  const KernelBuildPlan kernel_plan;
  const std::vector<std::string> retained = retained_runtime_symbols(programs);

  begin("sizing_link");
  auto sizing_externals = runtime_symbols(0, 0, 0);
  if (!sizing_externals) return fail(std::move(sizing_externals.error()));
  // Every tile's link is the sizing link with other external values.
  const ipu_elf::RelinkTemplate relink =
      runtime_relink_template(*prepared, *sizing_externals, kernel_plan, retained);
  // Moves sizing_externals away, so the relink template above, which reads the same values, has to
  // be built first.
  const auto sizing = link_runtime(*prepared, std::move(*sizing_externals), kernel_plan, retained);
  if (!sizing) return fail(sizing.error());
  // Both emission passes take their call targets from this one table, so every tile's link must
  // leave the runtime at the addresses of the sizing link.
  const SymbolTable& symbols = sizing->symbols;
  const auto runtime_end = linked_end(*sizing);
  if (!runtime_end) return fail(runtime_end.error());

  TileMemoryMap map;
  if (auto reserved = reserve_shared_layout(map, *sizing, data, programs); !reserved) {
    return fail(reserved.error());
  }

  // Only a starting address for the sizing pass: next_free looks for a single free byte at or
  // after the runtime's end, since the size of the code is not yet known.
  const auto provisional = map.next_free(*runtime_end, AddressRange{layout::image_base, layout::code_limit}, 8,
                                         "generated tile programs");
  if (!provisional) return fail(provisional.error());

  begin("code_generation");
  const HostProgram host;
  CodegenOptions options;
  options.code_address = *provisional;
  std::uint32_t code_bytes = 0;
  // This pass keeps nothing but the size. All tiles share one code block at one address, so it
  // must hold the largest program: sizes of 20, 48 and 32 bytes give code_bytes = 48.
  for (const TileProgram& program : programs) {
    const auto generated = emit(program, symbols, host, options);
    if (!generated) return fail(generated.error());
    const auto size = support::narrow<std::uint32_t>(generated->bytes.size());
    if (!size) return fail(size.error());
    code_bytes = std::max(code_bytes, *size);
  }

  memory::MemoryRequest request;
  request.name = "generated tile programs";
  request.bytes = code_bytes;
  request.alignment = 4;
  request.bounds = AddressRange{*runtime_end, layout::code_limit};
  // allocate() rounds the reserved end up to this multiple but returns the unrounded payload end.
  // A block of 0x30 bytes at 0x54010 ends at 0x54040 and reserves up to 0x58000, which must still
  // lie within code_limit and the same free range.
  request.end_alignment = 0x4000;
  request.guard_after = 0;
  const auto code_block = map.allocate(request);
  if (!code_block) return fail(code_block.error());
  const std::uint32_t code_address = code_block->range.start;

  options.code_address = code_address;
  std::vector<GeneratedProgram> generated;
  generated.reserve(programs.size());
  for (const TileProgram& program : programs) {
    auto emitted = emit(program, symbols, host, options);
    if (!emitted) return fail(emitted.error());
    generated.push_back(std::move(*emitted));
  }

  std::vector<std::vector<ipu_package::Segment>> host_segments(*tile_count);
  for (const TileProgramData& entry : data) {
    const auto physical = topology.physical(entry.tile);
    if (!physical) return fail(physical.error());
    const auto length = support::narrow<std::uint32_t>(entry.data.size());
    if (!length) return fail(length.error());
    if (*physical >= host_segments.size()) {
      return fail(PackageBuildError::invalid("tile-program data has an invalid tile or empty payload"));
    }
    host_segments[*physical].push_back(
        ipu_package::Segment{entry.address, *length, entry.data, ipu_package::kSegmentFlagsData});
  }

  const TileBuildContext context{
      .objects = objects,
      .prepared_objects = *prepared,
      .runtime_relink = relink,
      .kernel_plan = kernel_plan,
      .retained_runtime = retained,
      .code_address = code_address,
      .host_staging_address = 0,
      .runtime_layout = sizing->segments,
  };

  begin("links");
  std::vector<ipu_package::TileImage> tiles;
  tiles.reserve(*tile_count);
  // generated is indexed by the logical number and host_segments by the physical one; mixing them
  // up would pair a tile with another tile's data.
  for (std::uint16_t logical = 0; logical < *tile_count; ++logical) {
    const auto physical = topology.physical(logical);
    if (!physical) return fail(physical.error());
    if (*physical >= host_segments.size()) {
      return fail(PackageBuildError::invalid(
          "finalized tile programs must cover every C600 logical tile in order"));
    }
    auto tile = build_tile(*physical, logical, generated[logical], host_segments[*physical], context);
    if (!tile) return fail(std::move(tile.error()));
    tiles.push_back(std::move(*tile));
  }
  std::sort(tiles.begin(), tiles.end(), [](const ipu_package::TileImage& a, const ipu_package::TileImage& b) {
    return a.physical_tile < b.physical_tile;
  });

  begin("package");
  ipu_package::Application application;
  application.tiles = std::move(tiles);
  if (auto added = add_linked_debug_map(application, *sizing); !added) return fail(added.error());
  for (std::size_t position = 0; position < generated.size(); ++position) {
    const auto logical = support::narrow<std::uint16_t>(position);
    if (!logical) return fail(logical.error());
    const auto physical = topology.physical(*logical);
    if (!physical) return fail(physical.error());
    if (auto added = add_generated_debug_map(application, *physical, code_address, generated[position]); !added) {
      return fail(added.error());
    }
  }

  // The host reads tile 0's completion word through this binding.
  application.outputs.push_back(ipu_package::Binding{
      "completion", "u32", {1}, {ipu_package::RegionSlice{0, layout::completion_word, 0, 4}}});

  begin("validation");
  // Runs last, when images, debug maps and outputs are all in place, so it checks the application
  // exactly as it is returned.
  if (auto valid = application.validate(); !valid) return fail(valid.error());
  return application;
}

}  // namespace ipu_codegen
