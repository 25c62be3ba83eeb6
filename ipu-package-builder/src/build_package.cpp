// The package build driver. In order: check the programs and data, compile
// the runtime once, link it once for sizing, lay out the one memory map every
// tile shares, emit every program twice (to size the code block, then at its
// final address; tiles with the steps of the tile before them share its
// code), build every tile with its own runtime link, and assemble, describe
// and validate the application.

#include <algorithm>
#include <utility>

#include "ipu_codegen/emit.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_package_builder/package.hpp"
#include "support/checked.hpp"

namespace ipu_codegen {

namespace layout = package_layout;
using memory::AddressRange;
using memory::TileMemoryMap;

namespace {

template <typename T>
using Result = std::expected<T, PackageBuildError>;

bool programs_cover_topology(std::span<const TileProgram> programs, std::uint16_t tile_count) {
  if (programs.size() != tile_count) return false;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    if (programs[i].tile != i) return false;
  }
  return true;
}

// Whether tile `index` starts a run of consecutive tiles with equal steps. What
// the build takes from a program's steps alone (its code, its compute symbols)
// is then the same for every tile of the run, so it is worked out once a run.
bool starts_run(std::span<const TileProgram> programs, std::size_t index) {
  return index == 0 || programs[index].steps != programs[index - 1].steps;
}

std::vector<std::string> retained_runtime_symbols(std::span<const TileProgram> programs) {
  std::vector<std::string> retained{"korvane_static_complete", "korvane_static_worker_barrier"};
  for (std::size_t index = 0; index < programs.size(); ++index) {
    if (starts_run(programs, index)) collect_compute_symbols(retained, programs[index].steps);
  }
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
    auto length = support::narrow<std::uint32_t>(entry.data.size());
    if (!length) return std::unexpected(std::move(length.error()));
    const auto end = support::checked_add(entry.address, *length);
    if (!end) return std::unexpected(PackageBuildError::invalid("tile data range overflow"));
    ranges.emplace_back(entry.address, *end);
  }
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> merged;
  for (const auto& range : ranges) {
    if (!merged.empty() && range.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  for (const auto& [start, end] : merged) {
    if (auto reserved = map.reserve("tile-program data", {start, end}); !reserved) {
      return std::unexpected(std::move(reserved.error()));
    }
  }
  return {};
}

Result<void> reserve_exchange_rows(TileMemoryMap& map, std::span<const TileProgram> programs) {
  std::map<std::uint32_t, std::uint32_t> rows;
  for (const TileProgram& program : programs) {
    if (auto collected = collect_exchange_rows(rows, program.steps); !collected) return collected;
  }
  for (const auto& [start, end] : rows) {
    if (auto reserved = map.reserve("exchange rows", {start, end}); !reserved) {
      return std::unexpected(std::move(reserved.error()));
    }
  }
  return {};
}

}  // namespace

Result<void> reserve_shared_layout(TileMemoryMap& memory, const ipu_elf::LinkedImage& sizing,
                                   std::span<const TileProgramData> data,
                                   std::span<const TileProgram> programs) {
  if (auto reserved = reserve_linked_image(memory, sizing, "linked runtime"); !reserved)
    return reserved;
  if (auto reserved = memory.reserve("host exchange aperture",
                                     {layout::host_exchange_aperture, layout::runtime_state});
      !reserved) {
    return std::unexpected(std::move(reserved.error()));
  }
  if (auto reserved = memory.reserve("runtime state",
                                     {layout::runtime_state, layout::runtime_region_high_start});
      !reserved) {
    return std::unexpected(std::move(reserved.error()));
  }
  if (auto reserved = reserve_tile_data(memory, data); !reserved) return reserved;
  return reserve_exchange_rows(memory, programs);
}

namespace {

// The compiled runtime object and the same object parsed once, for the sizing
// link and every tile's link.
struct CompiledRuntime {
  std::vector<std::vector<std::uint8_t>> objects;
  ipu_elf::PreparedObjects prepared;
};

// The sizing link, the first address past it, and the same link kept as the
// template every tile's link relinks with other external values.
struct SizingLink {
  ipu_elf::LinkedImage image;
  std::uint32_t end = 0;
  ipu_elf::RelinkTemplate relink;
};

Result<void> check_programs_and_data(std::span<const TileProgram> programs,
                                     std::span<const TileProgramData> data,
                                     std::uint16_t tile_count) {
  if (!programs_cover_topology(programs, tile_count)) {
    return std::unexpected(PackageBuildError::invalid(
        "finalized tile programs must cover every C600 logical tile in order"));
  }
  for (const TileProgramData& entry : data) {
    if (entry.tile >= tile_count || entry.data.empty()) {
      return std::unexpected(
          PackageBuildError::invalid("tile-program data has an invalid tile or empty payload"));
    }
  }
  return {};
}

// Whether the kernel cache already holds the runtime's artifact: named before
// the compile decides, from whether the entry's files are there, and only
// for the caller's timings.
bool runtime_is_cached(const ipu_elf::KernelArtifact& entry) {
  std::error_code code;
  return std::filesystem::is_regular_file(entry.object, code) &&
         std::filesystem::is_regular_file(entry.gp, code) &&
         std::filesystem::is_regular_file(entry.metadata, code);
}

// The runtime through the kernel cache: the source is read and hashed once
// to name the entry, and the object once, by the check of the entry.
Result<CompiledRuntime> compile_runtime(const ipu_elf::Toolchain& toolchain,
                                        const std::filesystem::path& runtime_source,
                                        const BuildStageHook& stage) {
  auto entry = toolchain.cached_artifact(runtime_source, {});
  if (stage) stage(entry && runtime_is_cached(*entry) ? "runtime_cache_hit" : "runtime_compile");
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto compiled = toolchain.compile_entry(std::move(*entry), runtime_source, "static_runtime", {});
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  std::vector<std::vector<std::uint8_t>> objects;
  objects.push_back(std::move(compiled->object));
  // A link error names the object by the file it was read from.
  const std::vector<std::string> names = {compiled->artifact.object.string()};
  auto prepared = ipu_elf::PreparedObjects::prepare(objects, names);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return CompiledRuntime{std::move(objects), std::move(*prepared)};
}

// Code is generated against this link's symbol addresses; its externals are
// those of tile 0 with the code and staging addresses still unknown, which
// the linker's placement does not depend on.
Result<SizingLink> link_for_sizing(const CompiledRuntime& runtime,
                                   const KernelBuildPlan& kernel_plan,
                                   std::span<const std::string> retained) {
  auto externals = runtime_symbols(support::LogicalTile{0}, 0, 0);
  if (!externals) return std::unexpected(std::move(externals.error()));
  ipu_elf::RelinkTemplate relink =
      runtime_relink_template(runtime.prepared, *externals, kernel_plan, retained);
  auto sizing = link_runtime(runtime.prepared, std::move(*externals), kernel_plan, retained);
  if (!sizing) return std::unexpected(std::move(sizing.error()));
  auto end = linked_end(*sizing);
  if (!end) return std::unexpected(std::move(end.error()));
  return SizingLink{std::move(*sizing), *end, std::move(relink)};
}

// The programs' code in tile order. Emission depends on a program's steps
// alone (its tile number only names it in messages), so the tiles of a run of
// equal steps share one emission: the probe's 1472 equal programs are emitted
// once.
struct EmittedPrograms {
  std::vector<GeneratedProgram> distinct;
  std::vector<std::size_t> of_tile;  // index into `distinct`, per logical tile

  [[nodiscard]] std::size_t size() const { return of_tile.size(); }
  [[nodiscard]] const GeneratedProgram& operator[](std::size_t tile) const {
    return distinct[of_tile[tile]];
  }
};

// Every program emitted at `code_address`, in tile order; the first tile
// whose emission fails is the one reported.
Result<EmittedPrograms> emit_programs(std::span<const TileProgram> programs,
                                      const SymbolTable& symbols, std::uint32_t code_address) {
  const HostProgram host;
  CodegenOptions options;
  options.code_address = code_address;
  EmittedPrograms emitted;
  emitted.of_tile.reserve(programs.size());
  for (std::size_t tile = 0; tile < programs.size(); ++tile) {
    if (starts_run(programs, tile)) {
      auto code = emit(programs[tile], symbols, host, options);
      if (!code) return std::unexpected(std::move(code.error()));
      emitted.distinct.push_back(std::move(*code));
    }
    emitted.of_tile.push_back(emitted.distinct.size() - 1);
  }
  return emitted;
}

// The one code block every tile shares. Its size is that of the largest
// program emitted at a provisional address, the first free one above the
// runtime; the block itself then goes where the allocator puts it.
Result<std::uint32_t> allocate_code_block(TileMemoryMap& map, std::span<const TileProgram> programs,
                                          const SizingLink& sizing) {
  auto provisional = map.next_free(sizing.end, AddressRange{layout::image_base, layout::code_limit},
                                   8, "generated tile programs");
  if (!provisional) return std::unexpected(std::move(provisional.error()));
  auto sized = emit_programs(programs, sizing.image.symbols, *provisional);
  if (!sized) return std::unexpected(std::move(sized.error()));
  std::uint32_t code_bytes = 0;
  for (const GeneratedProgram& program : sized->distinct) {
    auto size = support::narrow<std::uint32_t>(program.bytes.size());
    if (!size) return std::unexpected(std::move(size.error()));
    code_bytes = std::max(code_bytes, *size);
  }

  memory::MemoryRequest request;
  request.name = "generated tile programs";
  request.bytes = code_bytes;
  request.alignment = 4;
  request.bounds = AddressRange{sizing.end, layout::code_limit};
  request.end_alignment = 0x4000;
  request.guard_after = 0;
  auto code_block = map.allocate(request);
  if (!code_block) return std::unexpected(std::move(code_block.error()));
  return code_block->range.start;
}

// The tile-program data as segments, grouped by physical tile. The data's
// tiles are checked logical tiles, and the topology maps them one to one onto
// 0..tile_count-1, so every physical number indexes the groups.
Result<std::vector<std::vector<ipu_package::Segment>>> host_segments_by_physical_tile(
    std::span<const TileProgramData> data, const ipu_exchange::Topology& topology) {
  std::vector<std::vector<ipu_package::Segment>> host_segments(topology.tile_count());
  for (const TileProgramData& entry : data) {
    auto physical = topology.physical(support::LogicalTile{entry.tile});
    if (!physical) return std::unexpected(std::move(physical.error()));
    auto length = support::narrow<std::uint32_t>(entry.data.size());
    if (!length) return std::unexpected(std::move(length.error()));
    host_segments[physical->number()].push_back(
        ipu_package::Segment{entry.address, *length, entry.data, ipu_package::kSegmentFlagsData});
  }
  return host_segments;
}

// Every tile's image, each with its own runtime link, in physical tile order.
Result<std::vector<ipu_package::TileImage>> build_tiles(
    const EmittedPrograms& generated,
    std::span<const std::vector<ipu_package::Segment>> host_segments,
    const ipu_exchange::Topology& topology, const TileBuildContext& context) {
  // The topology maps the logical tiles one to one onto the physical numbers
  // 0..tile_count-1 (as host_segments_by_physical_tile relies on too), so each
  // image goes straight to its place; the tiles are still built, and their
  // errors found, in logical order.
  std::vector<ipu_package::TileImage> tiles(generated.size());
  // The check of the programs made their count the topology's 16-bit tile
  // count, so every index is a logical tile number.
  for (std::size_t index = 0; index < generated.size(); ++index) {
    const support::LogicalTile logical{static_cast<std::uint16_t>(index)};
    auto physical = topology.physical(logical);
    if (!physical) return std::unexpected(std::move(physical.error()));
    auto tile = build_tile(*physical, logical, generated[index], host_segments[physical->number()],
                           context);
    if (!tile) return std::unexpected(std::move(tile.error()));
    tiles[physical->number()] = std::move(*tile);
  }
  return tiles;
}

// The application of the built tiles, described by its debug maps and the
// completion output; validated by the caller.
Result<ipu_package::Application> assemble_application(std::vector<ipu_package::TileImage> tiles,
                                                      const ipu_elf::LinkedImage& sizing,
                                                      const EmittedPrograms& generated,
                                                      const ipu_exchange::Topology& topology,
                                                      std::uint32_t code_address) {
  ipu_package::Application application;
  application.tiles = std::move(tiles);
  // The runtime's regions and one code region a tile, exchange rows aside.
  application.debug_regions.reserve(sizing.segments.size() + generated.size());
  if (auto added = add_linked_debug_map(application, sizing); !added) {
    return std::unexpected(std::move(added.error()));
  }
  // As in build_tiles, every index is a 16-bit logical tile number.
  for (std::size_t index = 0; index < generated.size(); ++index) {
    const support::LogicalTile logical{static_cast<std::uint16_t>(index)};
    auto physical = topology.physical(logical);
    if (!physical) return std::unexpected(std::move(physical.error()));
    if (auto added =
            add_generated_debug_map(application, *physical, code_address, generated[index]);
        !added) {
      return std::unexpected(std::move(added.error()));
    }
  }

  // The host reads tile 0's completion word through this binding.
  application.outputs.push_back(ipu_package::Binding{
      "completion",
      "u32",
      {1},
      {ipu_package::RegionSlice{support::PhysicalTile{0}, layout::completion_word, 0, 4}}});
  return application;
}

}  // namespace

Result<ipu_package::Application> build_tile_program_package(
    std::span<const TileProgram> programs, std::span<const TileProgramData> data,
    const ipu_elf::Toolchain& toolchain, const std::filesystem::path& runtime_source,
    const BuildStageHook& stage) {
  auto begin = [&stage](std::string_view name) {
    if (stage) stage(name);
  };
  const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();
  auto tile_count = support::narrow<std::uint16_t>(topology.tile_count());
  if (!tile_count) return std::unexpected(std::move(tile_count.error()));
  if (auto checked = check_programs_and_data(programs, data, *tile_count); !checked) {
    return std::unexpected(std::move(checked.error()));
  }

  auto runtime = compile_runtime(toolchain, runtime_source, stage);
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  const KernelBuildPlan kernel_plan;
  const std::vector<std::string> retained = retained_runtime_symbols(programs);

  begin("sizing_link");
  auto sizing = link_for_sizing(*runtime, kernel_plan, retained);
  if (!sizing) return std::unexpected(std::move(sizing.error()));
  TileMemoryMap map;
  if (auto reserved = reserve_shared_layout(map, sizing->image, data, programs); !reserved) {
    return std::unexpected(std::move(reserved.error()));
  }

  begin("code_generation");
  auto code_address = allocate_code_block(map, programs, *sizing);
  if (!code_address) return std::unexpected(std::move(code_address.error()));
  auto generated = emit_programs(programs, sizing->image.symbols, *code_address);
  if (!generated) return std::unexpected(std::move(generated.error()));
  auto host_segments = host_segments_by_physical_tile(data, topology);
  if (!host_segments) return std::unexpected(std::move(host_segments.error()));

  begin("links");
  const TileBuildContext context{
      .objects = runtime->objects,
      .prepared_objects = runtime->prepared,
      .runtime_relink = sizing->relink,
      .kernel_plan = kernel_plan,
      .retained_runtime = retained,
      .code_address = *code_address,
      .host_staging_address = 0,
      .runtime_layout = sizing->image.segments,
  };
  auto tiles = build_tiles(*generated, *host_segments, topology, context);
  if (!tiles) return std::unexpected(std::move(tiles.error()));

  begin("package");
  auto application =
      assemble_application(std::move(*tiles), sizing->image, *generated, topology, *code_address);
  if (!application) return std::unexpected(std::move(application.error()));

  begin("validation");
  if (auto valid = application->validate(); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return application;
}

}  // namespace ipu_codegen
