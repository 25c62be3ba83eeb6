// Application validation. The rules run in a fixed order and the first broken
// one is reported: tiles and their segments first (what the loader writes),
// then the profile plans, the debug map, the bindings and the host exchange.
// The loader and image reconstruction rely on what this establishes: every
// segment inside tile memory, its data inside its memory size, no overlaps.

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "ipu_package/application.hpp"
#include "support/c600.hpp"
#include "support/checked.hpp"

namespace ipu_package {

namespace {

using Result = std::expected<void, PackageError>;

// Returns the unexpected wrapper, which converts implicitly to Result, so a broken rule can be
// reported in a single return statement.
std::unexpected<PackageError> invalid(std::string text) {
  return std::unexpected(PackageError::invalid(std::move(text)));
}

// The application's physical tile numbers, sorted, for the rules that ask
// whether a tile is one of them; and the position in the tile list of the
// first tile whose number an earlier tile already has.
class TileNumbers {
 public:
  explicit TileNumbers(const std::vector<TileImage>& tiles) {
    sorted_.reserve(tiles.size());
    for (const TileImage& tile : tiles) sorted_.push_back(tile.physical_tile);
    std::sort(sorted_.begin(), sorted_.end());
    first_repeat_ = tiles.size();
    if (std::adjacent_find(sorted_.begin(), sorted_.end()) == sorted_.end()) return;
    // A repeated number is found again in list order, which the sorted
    // numbers have lost; only an invalid application comes here.
    std::set<PhysicalTile> seen;
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      if (!seen.insert(tiles[i].physical_tile).second) {
        first_repeat_ = i;
        break;
      }
    }
    sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
  }

  [[nodiscard]] bool contains(PhysicalTile tile) const {
    return std::binary_search(sorted_.begin(), sorted_.end(), tile);
  }
  // The list size when no number repeats.
  [[nodiscard]] std::size_t first_repeat() const { return first_repeat_; }

 private:
  std::vector<PhysicalTile> sorted_;
  std::size_t first_repeat_ = 0;
};

// A segment's [address, end), for the overlap rule.
using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

Result validate_config_writes(const std::vector<DeviceConfigWrite>& writes) {
  std::set<std::uint32_t> seen;
  for (const DeviceConfigWrite& write : writes) {
    // insert().second is false when the offset is already in the set, so one condition covers both
    // rules: offsets 0, 4, 4 fail at the third write, and 6 fails on alignment.
    if (write.offset % 4 != 0 || !seen.insert(write.offset).second) {
      return invalid("unaligned or duplicate device configuration write");
    }
  }
  return {};
}

// `ranges` is scratch space that one tile's check passes on to the next.
Result validate_segments(const TileImage& tile, Ranges& ranges) {
  ranges.clear();
  for (const Segment& segment : tile.segments) {
    const auto end = support::checked_add(segment.address, segment.memory_size);
    if (!end) return invalid("segment address overflow");
    if (segment.address < support::c600::tile_memory_base ||
        *end > support::c600::tile_memory_end || segment.data.size() > segment.memory_size) {
      return invalid(fmt::format(
          "invalid segment on tile {}: address=0x{:x} end=0x{:x} memory_size={} data_size={}",
          tile.physical_tile.number(), segment.address, *end, segment.memory_size,
          segment.data.size()));
    }
    // A zero-size segment occupies nothing, so it cannot collide.
    if (segment.memory_size != 0) ranges.emplace_back(segment.address, *end);
  }
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    const auto& first = ranges[i - 1];
    const auto& second = ranges[i];
    if (second.first < first.second) {
      return invalid(fmt::format(
          "overlapping segments on tile {}: 0x{:x}..0x{:x} and 0x{:x}..0x{:x}",
          tile.physical_tile.number(), first.first, first.second, second.first, second.second));
    }
  }
  return {};
}

Result validate_profile_plans(const std::vector<TileProfilePlan>& plans, const TileNumbers& tiles) {
  std::set<PhysicalTile> profiled;
  for (const TileProfilePlan& plan : plans) {
    bool valid = tiles.contains(plan.physical_tile) && profiled.insert(plan.physical_tile).second;
    for (std::size_t k = 0; valid && k < plan.steps.size(); ++k) {
      valid = plan.steps[k].local_index == k;
    }
    if (!valid) return invalid("invalid tile profile plan");
  }
  return {};
}

Result validate_debug_map(const Application& application, const TileNumbers& tiles) {
  for (const DebugSymbol& symbol : application.debug_symbols) {
    if (symbol.name.empty()) return invalid("invalid package debug map");
  }
  for (const DebugRegion& region : application.debug_regions) {
    if (region.name.empty() || region.size == 0 ||
        !support::checked_add(region.address, region.size) ||
        (region.physical_tile != kEveryTile && !tiles.contains(region.physical_tile))) {
      return invalid("invalid package debug map");
    }
  }
  return {};
}

Result validate_binding(const Binding& binding, std::set<std::string>& names,
                        const TileNumbers& tiles) {
  if (binding.name.empty() || !names.insert(binding.name).second) {
    return invalid(fmt::format("empty or duplicate binding {}", binding.name));
  }
  for (const RegionSlice& slice : binding.slices) {
    const auto size = support::narrow<std::uint32_t>(slice.size);
    if (!size) return invalid(fmt::format("binding {} slice is too large", binding.name));
    const auto end = support::checked_add(slice.tile_address, *size);
    if (!end) return invalid("binding address overflow");
    if (!tiles.contains(slice.tile) || slice.tile_address < support::c600::tile_memory_base ||
        *end > support::c600::tile_memory_end) {
      return invalid(fmt::format("binding {} references invalid tile memory", binding.name));
    }
  }
  return {};
}

Result validate_bindings(const Application& application, const TileNumbers& tiles) {
  // One namespace across the three lists: the host addresses values by name.
  std::set<std::string> names;
  for (const auto* list : {&application.inputs, &application.outputs, &application.weights}) {
    for (const Binding& binding : *list) {
      if (auto checked = validate_binding(binding, names, tiles); !checked) return checked;
    }
  }
  return {};
}

// Bytes [offset, offset + size) of a host page.
struct PageBytes {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// Whether `bytes` lie inside a page of `page_size` bytes.
bool fits_page(PageBytes bytes, std::uint64_t page_size) {
  const auto end = support::checked_add(bytes.offset, bytes.size);
  return end && *end <= page_size;
}

Result validate_host_exchange(const HostExchange& exchange) {
  std::map<std::uint32_t, std::uint64_t> page_sizes;
  for (const HostPage& page : exchange.pages) page_sizes.emplace(page.index, page.size);
  if (page_sizes.size() != exchange.pages.size()) return invalid("invalid host page table");
  for (const std::uint32_t index : exchange.attach_order) {
    if (!page_sizes.contains(index)) return invalid("invalid host page table");
  }

  if (!exchange.calls.empty()) {
    const auto command_page = page_sizes.find(exchange.command_page);
    if (command_page == page_sizes.end() ||
        !fits_page({.offset = exchange.command_offset, .size = 4}, command_page->second)) {
      return invalid("invalid host startup protocol");
    }
  }

  for (const HostCall& call : exchange.calls) {
    if (call.invocations == 0)
      return invalid(fmt::format("host call {} has no invocations", call.name));
    if (auto checked =
            validate_host_batch_ends(call, "input", call.input_batch_ends, call.inputs.size());
        !checked) {
      return checked;
    }
    if (auto checked =
            validate_host_batch_ends(call, "output", call.output_batch_ends, call.outputs.size());
        !checked) {
      return checked;
    }
    for (const auto* slices : {&call.inputs, &call.outputs}) {
      for (const HostSlice& slice : *slices) {
        const auto page = page_sizes.find(slice.page);
        if (page == page_sizes.end()) {
          return invalid(fmt::format("host call {} references missing page", call.name));
        }
        if (!fits_page({.offset = slice.page_offset, .size = slice.size}, page->second)) {
          return invalid(fmt::format("host call {} exceeds page bounds", call.name));
        }
      }
    }
  }
  return {};
}

}  // namespace

Result validate_host_batch_ends(const HostCall& call, std::string_view direction,
                                std::span<const std::uint32_t> batch_ends,
                                std::size_t slice_count) {
  // Starting from 0 rejects a boundary of 0, so no batch is empty. With five slices, ends 2, 5
  // describe slices 0 to 1 and 2 to 4, while 2, 2 fails at the second boundary.
  std::size_t previous = 0;
  for (const std::uint32_t boundary : batch_ends) {
    const auto end = support::narrow<std::size_t>(boundary);
    if (!end) return invalid("host batch index exceeds usize");
    if (*end <= previous || *end > slice_count) {
      return invalid(fmt::format("host call {} has invalid {} batch boundary {}", call.name,
                                 direction, boundary));
    }
    previous = *end;
  }
  // Catches slices left after the last boundary: ends 2, 4 pass the loop but cover 4 of 5. An
  // empty list passes only when there are no slices.
  if (previous != slice_count) {
    return invalid(fmt::format("host call {} {} batches cover {} of {} slices", call.name,
                               direction, previous, slice_count));
  }
  return {};
}

Result Application::validate() const {
  if (tiles.empty()) return invalid("application has no tiles");
  if (auto checked = validate_config_writes(device_config_writes); !checked) return checked;

  const TileNumbers physical_tiles(tiles);
  Ranges ranges;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const TileImage& tile = tiles[i];
    if (i == physical_tiles.first_repeat()) {
      return invalid(fmt::format("duplicate physical tile {}", tile.physical_tile.number()));
    }
    if (auto checked = validate_segments(tile, ranges); !checked) return checked;
  }

  if (auto checked = validate_profile_plans(profile_tiles, physical_tiles); !checked)
    return checked;
  if (auto checked = validate_debug_map(*this, physical_tiles); !checked) return checked;
  if (auto checked = validate_bindings(*this, physical_tiles); !checked) return checked;
  return validate_host_exchange(host_exchange);
}

}  // namespace ipu_package
