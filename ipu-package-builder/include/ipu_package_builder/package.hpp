#pragma once
// The package builder: finished tile programs, the static device runtime and
// the tile linker's output become one loadable, validated Application.
//
// Every tile shares one memory layout:
//   0x4c010 - 0x4c018  entry stub, every tile's entry point
//   0x4c018 - 0x50000  first region of the static runtime
//   0x50000 - 0x58000  host exchange aperture (reserved)
//   0x58000 - 0x5c000  runtime state; the completion word is at 0x58000
//   0x5c000 - 0x80000  second region of the static runtime
//   one block of generated code at the same address on every tile, above the
//   linked runtime and below 0x80000, plus the exchange rows and tile-program
//   data at the addresses the programs chose.
// Code is generated against the symbol addresses of one sizing link; every
// per-tile link differs only in its external values and must reproduce the
// sizing link's layout exactly, which the per-tile build checks.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "ipu_codegen/memory.hpp"
#include "ipu_codegen/program.hpp"
#include "ipu_link/link.hpp"
#include "ipu_package/application.hpp"
#include "ipu_package_builder/kernel_plan.hpp"
#include "ipu_package_builder/package_error.hpp"
#include "ipu_toolchain/toolchain.hpp"
#include "support/c600.hpp"
#include "support/symbol_map.hpp"
#include "support/tile.hpp"

namespace ipu_codegen {

// Layout constants shared by the driver, the runtime link and the per-tile build.
namespace package_layout {
// The image starts at tile memory, and the bootloader enters it at the stub.
inline constexpr std::uint32_t image_base = support::c600::tile_memory_base;
inline constexpr std::uint32_t entry_stub = support::c600::entry_stub;
inline constexpr std::uint32_t entry_stub_bytes = 8;
inline constexpr std::uint32_t runtime_region_low_start = entry_stub + entry_stub_bytes;
inline constexpr std::uint32_t host_exchange_aperture = 0x50000;
inline constexpr std::uint32_t runtime_state = 0x58000;
inline constexpr std::uint32_t runtime_region_high_start = 0x5C000;
inline constexpr std::uint32_t code_limit = 0x80000;
// The part of the runtime state that every tile image zero-initialises.
inline constexpr std::uint32_t runtime_state_zeroed_bytes = 1760;
inline constexpr std::uint32_t completion_word = runtime_state;
inline constexpr std::uint32_t worker_stack_base = 0x580E0;
}  // namespace package_layout

// Bytes to be placed into one tile's memory at a fixed address.
struct TileProgramData {
  std::uint16_t tile = 0;  // logical tile
  std::uint32_t address = 0;
  std::vector<std::uint8_t> data;  // never empty

  friend bool operator==(const TileProgramData&, const TileProgramData&) = default;
};

// What every per-tile build shares; borrowed, built once per package.
struct TileBuildContext {
  // The objects linked into every tile: here the compiled static runtime.
  std::span<const std::vector<std::uint8_t>> objects;
  // The same objects parsed once, so that a per-tile link does not parse again.
  const ipu_elf::PreparedObjects& prepared_objects;
  // The runtime link kept as a template, so that a tile's link rewrites only
  // the fields of its six external values.
  const ipu_elf::RelinkTemplate& runtime_relink;
  const KernelBuildPlan& kernel_plan;
  // Sorted, de-duplicated runtime symbols the linker must keep.
  std::span<const std::string> retained_runtime;
  std::uint32_t code_address = 0;
  std::uint32_t host_staging_address = 0;
  // The segments of the sizing link: code was generated against its symbol
  // addresses, so every tile's runtime link must place exactly these.
  std::span<const ipu_elf::LinkedSegment> runtime_layout;
};

// The whole build: one program per C600 logical tile in tile order, the
// tile-program data, the SDK toolchain and the runtime source's path.
// Told the name of each stage of the build as it begins, so that a caller
// can time them: "runtime_compile" or "runtime_cache_hit", "sizing_link",
// "code_generation", "links", "package" and "validation".
using BuildStageHook = std::function<void(std::string_view stage)>;

[[nodiscard]] std::expected<ipu_package::Application, PackageBuildError> build_tile_program_package(
    std::span<const TileProgram> programs, std::span<const TileProgramData> data,
    const ipu_elf::Toolchain& toolchain, const std::filesystem::path& runtime_source,
    const BuildStageHook& stage = {});

// The reservations of the layout every tile shares, in this order: the
// sizing link's segments ("linked runtime"), the host exchange aperture, the
// runtime state, the merged tile-program data ranges ("tile-program data")
// and the programs' exchange rows ("exchange rows"). The code block is
// allocated later, once its size is known.
[[nodiscard]] std::expected<void, PackageBuildError> reserve_shared_layout(
    memory::TileMemoryMap& memory, const ipu_elf::LinkedImage& sizing,
    std::span<const TileProgramData> data, std::span<const TileProgram> programs);

// --- The static runtime link ---

using RuntimeExternals = support::SymbolMap;

// The six per-tile values the runtime refers to. The runtime numbers its
// per-tile state (worker synchronisation context, PRNG seed) by logical tile;
// the sizing link passes logical tile 0.
[[nodiscard]] std::expected<RuntimeExternals, PackageBuildError> runtime_symbols(
    support::LogicalTile logical_tile, std::uint32_t program_address,
    std::uint32_t host_staging_address);

// The link options of every runtime link: both placement regions, the entry
// "korvane_static_start", the retained list followed by the plan's symbols.
[[nodiscard]] ipu_elf::LinkOptions runtime_link_options(
    RuntimeExternals externals, const KernelBuildPlan& kernel_plan,
    std::span<const std::string> retained_runtime);

[[nodiscard]] std::expected<ipu_elf::LinkedImage, PackageBuildError> link_runtime(
    std::span<const std::vector<std::uint8_t>> objects, RuntimeExternals externals,
    const KernelBuildPlan& kernel_plan, std::span<const std::string> retained_runtime);

// The same link over objects parsed once.
[[nodiscard]] std::expected<ipu_elf::LinkedImage, PackageBuildError> link_runtime(
    const ipu_elf::PreparedObjects& objects, RuntimeExternals externals,
    const KernelBuildPlan& kernel_plan, std::span<const std::string> retained_runtime);

// The runtime link under these externals kept as a template for the links
// that differ from it only in the externals' values.
[[nodiscard]] ipu_elf::RelinkTemplate runtime_relink_template(
    const ipu_elf::PreparedObjects& objects, RuntimeExternals externals,
    const KernelBuildPlan& kernel_plan, std::span<const std::string> retained_runtime);

// The runtime link with other externals through a template: exactly the
// result of link_runtime with the template's objects, plan and retained list,
// less the symbol table when the caller omits it.
[[nodiscard]] std::expected<ipu_elf::LinkedImage, PackageBuildError> relink_runtime(
    const ipu_elf::RelinkTemplate& runtime, const RuntimeExternals& externals,
    ipu_elf::LinkedSymbols symbols = ipu_elf::LinkedSymbols::Kept);

// The largest segment end of a linked image.
[[nodiscard]] std::expected<std::uint32_t, PackageBuildError> linked_end(
    const ipu_elf::LinkedImage& linked);

// Reserves every segment of `linked` under `name`.
[[nodiscard]] std::expected<void, PackageBuildError> reserve_linked_image(
    memory::TileMemoryMap& memory, const ipu_elf::LinkedImage& linked, std::string_view name);

// --- The per-tile build and the debug map ---

// One tile's image: entry stub, linked runtime, exchange rows, host segments,
// generated code and runtime state, in that order. The image is loaded onto
// `physical_tile`; the runtime is linked with the values of `logical_tile`.
[[nodiscard]] std::expected<ipu_package::TileImage, PackageBuildError> build_tile(
    support::PhysicalTile physical_tile, support::LogicalTile logical_tile,
    const GeneratedProgram& generated, std::span<const ipu_package::Segment> host_segments,
    const TileBuildContext& context);

// Appends the symbol of every compute step, repeat bodies included, in order.
void collect_compute_symbols(std::vector<std::string>& symbols, std::span<const TileStep> steps);

// Records the program row of every exchange step, repeat bodies included, as
// address -> end; for one address the largest end wins.
[[nodiscard]] std::expected<void, PackageBuildError> collect_exchange_rows(
    std::map<std::uint32_t, std::uint32_t>& rows, std::span<const TileStep> steps);

// "linked executable" regions on every tile and the symbols inside them.
[[nodiscard]] std::expected<void, PackageBuildError> add_linked_debug_map(
    ipu_package::Application& application, const ipu_elf::LinkedImage& linked);

// The "generated tile program" and "exchange row" regions of one tile.
[[nodiscard]] std::expected<void, PackageBuildError> add_generated_debug_map(
    ipu_package::Application& application, support::PhysicalTile physical_tile,
    std::uint32_t code_address, const GeneratedProgram& generated);

}  // namespace ipu_codegen
