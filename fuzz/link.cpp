// The tile linker with a fuzzed object beside the real static runtime, under
// the options of the package builder's runtime link. The fuzzed object's
// defined symbols join the retained roots, so its sections are reached,
// placed and relocated rather than discarded. The runtime is prepared once
// and each input is added to it, as PreparedObjects::extend promises a
// preparation of the whole list. These promises are checked: a relink
// template of one tile's link gives that link and another tile's, success or
// error; links that differ only in external values give the same layout; and
// an image's segments lie inside its bytes and inside the placement regions,
// its entry is the entry symbol's address and its symbols hold every
// external value unchanged.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "ipu_elf/inspect.hpp"
#include "ipu_link/link.hpp"
#include "ipu_link/objects.hpp"
#include "ipu_package_builder/package.hpp"
#include "runtime_object.hpp"
#include "support/tile.hpp"

namespace {

namespace layout = ipu_codegen::package_layout;

// Enough roots to reach several sections of the fuzzed object while keeping
// one link cheap.
constexpr std::size_t max_retained = 8;

// The runtime routines the probe's programs keep, as the package builder
// retains them.
const char* const probe_roots[] = {"korvane_static_breakcheck", "korvane_static_complete",
                                   "korvane_static_worker_barrier"};

// The options of the package builder's runtime link for one tile, made once
// per process: only the retained roots depend on the input, and each input
// sets them.
ipu_elf::LinkOptions tile_options(std::uint32_t tile) {
  auto externals =
      ipu_codegen::runtime_symbols(support::LogicalTile(tile), layout::runtime_region_high_start,
                                   layout::host_exchange_aperture);
  fuzz::check(externals.has_value(), "no runtime symbols for a C600 tile");
  return ipu_codegen::runtime_link_options(std::move(*externals), ipu_codegen::KernelBuildPlan{},
                                           {});
}

ipu_elf::LinkOptions& first_tile_options() {
  static ipu_elf::LinkOptions options = tile_options(0);
  return options;
}

ipu_elf::LinkOptions& last_tile_options() {
  static ipu_elf::LinkOptions options = tile_options(1471);
  return options;
}

bool in_regions(const ipu_elf::LinkOptions& options, const ipu_elf::LinkedSegment& segment) {
  for (const ipu_elf::Region& region : options.regions) {
    if (segment.address >= region.first && segment.address <= region.second &&
        segment.size <= region.second - segment.address) {
      return true;
    }
  }
  return false;
}

// The runtime is parsed and prepared once per process; each input only adds
// the fuzzed object to it.
const ipu_elf::PreparedObjects& prepared_runtime() {
  static const ipu_elf::PreparedObjects runtime = [] {
    const std::vector<std::vector<std::uint8_t>> objects = {fuzz::runtime_object()};
    auto prepared = ipu_elf::PreparedObjects::prepare(objects);
    fuzz::check(prepared.has_value(), "the static runtime does not prepare");
    return std::move(*prepared);
  }();
  return runtime;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::vector<std::uint8_t>> fuzzed;
  fuzzed.emplace_back(data, data + size);
  const auto prepared = prepared_runtime().extend(fuzzed);
  if (!prepared) {
    fuzz::check(prepared.error().kind() == ipu_elf::ElfError::Kind::Object,
                "preparing fails other than in the ELF reader");
    fuzz::render(prepared.error());
    return 0;
  }

  // The options of the package builder's runtime link for tile 0; the roots
  // are the probe's followed by the fuzzed object's definitions, inspected on
  // the preparation's own parse of it, as a caller holding a preparation
  // would.
  ipu_elf::LinkOptions& first = first_tile_options();
  std::vector<std::string>& roots = first.retained_symbols;
  roots.assign(std::begin(probe_roots), std::end(probe_roots));
  if (const auto summary = ipu_elf::inspect_object(prepared->reader(prepared->size() - 1))) {
    for (const std::string& name : summary->defined_symbols) {
      if (roots.size() == std::size(probe_roots) + max_retained) break;
      roots.push_back(name);
    }
  }

  const auto linked = ipu_elf::link(*prepared, first);
  // The tile builder's path: tile 0 kept as a template, relinked per tile.
  const auto relink = ipu_elf::RelinkTemplate::make(*prepared, first);
  const auto relinked = relink.link(first.externals);
  fuzz::check(linked.has_value() == relinked.has_value(), "a relink differs in outcome");
  if (!linked) {
    fuzz::check(linked.error() == relinked.error(), "a relink fails differently");
    fuzz::render(linked.error());
    return 0;
  }
  fuzz::check(*linked == *relinked, "a relink gives another image");

  fuzz::check(linked->base == first.image_base, "image base is not the option's");
  for (const auto& [name, value] : first.externals) {
    const auto symbol = linked->symbols.find(name);
    fuzz::check(symbol != linked->symbols.end() && symbol->second == value,
                "an external value is missing from the image's symbols or was overridden");
  }
  const auto entry = linked->symbols.find(first.entry_symbol);
  fuzz::check(entry != linked->symbols.end() && entry->second == linked->entry,
              "the entry is not the entry symbol's address");
  for (const ipu_elf::LinkedSegment& segment : linked->segments) {
    fuzz::check(segment.offset <= linked->bytes.size() &&
                    segment.size <= linked->bytes.size() - segment.offset,
                "segment outside the image bytes");
    fuzz::check(in_regions(first, segment), "segment outside the placement regions");
  }

  // Another tile: other external values, the same placement, and the relink
  // of the template gives the full link, success or error. Only the values
  // differ from tile 0's options.
  ipu_elf::LinkOptions& last = last_tile_options();
  last.retained_symbols = first.retained_symbols;
  const auto other = ipu_elf::link(*prepared, last);
  const auto other_relinked = relink.link(last.externals);
  fuzz::check(other.has_value() == other_relinked.has_value(),
              "a relink for another tile differs in outcome");
  if (!other) {
    // Only a relocation that cannot hold the other values may fail.
    fuzz::check(other.error() == other_relinked.error(),
                "a relink for another tile fails differently");
    fuzz::render(other.error());
    return 0;
  }
  fuzz::check(*other == *other_relinked, "a relink for another tile gives another image");
  fuzz::check(other->segments == linked->segments && other->entry == linked->entry &&
                  other->bytes.size() == linked->bytes.size(),
              "external values changed the layout");
  return 0;
}
