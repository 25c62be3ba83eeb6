// The static runtime link. Every tile links the same runtime object with the
// same roots and placement regions; only the six external values differ, and
// the linker's placement does not depend on them, so every tile's runtime has
// the layout of the sizing link that code generation was resolved against.
// The per-tile links therefore go through a relink template of the sizing
// link, which rewrites only the fields of the externals.

#include <utility>

#include "ipu_package_builder/package.hpp"
#include "support/checked.hpp"

namespace ipu_codegen {

namespace layout = package_layout;

std::expected<RuntimeExternals, PackageBuildError> runtime_symbols(
    support::LogicalTile logical_tile, std::uint32_t program_address,
    std::uint32_t host_staging_address) {
  // Each tile owns an 8-byte worker synchronisation context.
  const auto sync_context = support::checked_mul(logical_tile.number(), std::uint32_t{8});
  if (!sync_context) return std::unexpected(PackageBuildError::invalid("tile index overflow"));
  const auto next_tile = support::checked_add(logical_tile.number(), std::uint32_t{1});
  const auto prng_seed = next_tile ? support::checked_mul(*next_tile, std::uint32_t{8})
                                   : std::optional<std::uint32_t>{};
  if (!prng_seed) return std::unexpected(PackageBuildError::invalid("PRNG seed overflow"));
  // The table reserves room for the whole list at once, and the names are
  // copied once, into it.
  RuntimeExternals externals{{"korvane_static_worker_sync_context", *sync_context},
                             {"korvane_static_worker_stack_base", layout::worker_stack_base},
                             {"korvane_static_prng_seed", *prng_seed},
                             {"korvane_static_program", program_address},
                             {"korvane_static_completion", layout::completion_word},
                             {"korvane_static_host_staging", host_staging_address}};
  return externals;
}

ipu_elf::LinkOptions runtime_link_options(RuntimeExternals externals,
                                          const KernelBuildPlan& kernel_plan,
                                          std::span<const std::string> retained_runtime) {
  ipu_elf::LinkOptions options;
  options.image_base = layout::image_base;
  // The two regions keep the runtime clear of the entry stub, the host
  // exchange aperture and the runtime state.
  options.regions = {{layout::runtime_region_low_start, layout::host_exchange_aperture},
                     {layout::runtime_region_high_start, layout::code_limit}};
  options.entry_symbol = "korvane_static_start";
  options.retained_symbols.assign(retained_runtime.begin(), retained_runtime.end());
  for (std::string& symbol : kernel_plan.retained_symbols()) {
    options.retained_symbols.push_back(std::move(symbol));
  }
  options.externals = std::move(externals);
  return options;
}

std::expected<ipu_elf::LinkedImage, PackageBuildError> link_runtime(
    std::span<const std::vector<std::uint8_t>> objects, RuntimeExternals externals,
    const KernelBuildPlan& kernel_plan, std::span<const std::string> retained_runtime) {
  auto linked = ipu_elf::link(
      objects, runtime_link_options(std::move(externals), kernel_plan, retained_runtime));
  if (!linked) return std::unexpected(std::move(linked.error()));
  return std::move(*linked);
}

std::expected<ipu_elf::LinkedImage, PackageBuildError> link_runtime(
    const ipu_elf::PreparedObjects& objects, RuntimeExternals externals,
    const KernelBuildPlan& kernel_plan, std::span<const std::string> retained_runtime) {
  auto linked = ipu_elf::link(
      objects, runtime_link_options(std::move(externals), kernel_plan, retained_runtime));
  if (!linked) return std::unexpected(std::move(linked.error()));
  return std::move(*linked);
}

ipu_elf::RelinkTemplate runtime_relink_template(const ipu_elf::PreparedObjects& objects,
                                                RuntimeExternals externals,
                                                const KernelBuildPlan& kernel_plan,
                                                std::span<const std::string> retained_runtime) {
  return ipu_elf::RelinkTemplate::make(
      objects, runtime_link_options(std::move(externals), kernel_plan, retained_runtime));
}

std::expected<ipu_elf::LinkedImage, PackageBuildError> relink_runtime(
    const ipu_elf::RelinkTemplate& runtime, const RuntimeExternals& externals,
    ipu_elf::LinkedSymbols symbols) {
  auto linked = runtime.link(externals, symbols);
  if (!linked) return std::unexpected(std::move(linked.error()));
  return std::move(*linked);
}

std::expected<std::uint32_t, PackageBuildError> linked_end(const ipu_elf::LinkedImage& linked) {
  const auto no_valid_segments = [] {
    return std::unexpected(PackageBuildError::invalid("linked runtime has no valid segments"));
  };
  if (linked.segments.empty()) return no_valid_segments();
  std::uint32_t end = 0;
  for (const ipu_elf::LinkedSegment& segment : linked.segments) {
    const auto size = support::narrow<std::uint32_t>(segment.size);
    const auto segment_end = size ? support::checked_add(segment.address, *size) : std::nullopt;
    if (!segment_end) return no_valid_segments();
    end = std::max(end, *segment_end);
  }
  return end;
}

std::expected<void, PackageBuildError> reserve_linked_image(memory::TileMemoryMap& memory,
                                                            const ipu_elf::LinkedImage& linked,
                                                            std::string_view name) {
  for (const ipu_elf::LinkedSegment& segment : linked.segments) {
    auto size = support::narrow<std::uint32_t>(segment.size);
    if (!size) return std::unexpected(std::move(size.error()));
    const auto end = support::checked_add(segment.address, *size);
    if (!end)
      return std::unexpected(PackageBuildError::invalid("linked runtime segment range overflow"));
    if (auto reserved = memory.reserve(name, {segment.address, *end}); !reserved) {
      return std::unexpected(std::move(reserved.error()));
    }
  }
  return {};
}

}  // namespace ipu_codegen
