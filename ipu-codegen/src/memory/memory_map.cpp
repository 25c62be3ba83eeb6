// The map keeps a sorted list of free ranges and carves claims out of them.
// Ranges are never merged or given back: every layout decision of a package is
// final, and refusing a claim across the boundary of two former claims keeps
// the layout independent of the order in which neighbours were released (they
// never are).

#include <algorithm>
#include <bit>

#include "ipu_codegen/memory.hpp"
#include "support/c600.hpp"
#include "support/checked.hpp"

namespace ipu_codegen::memory {

namespace {

std::unexpected<MemoryLayoutError> invalid(std::string_view name) {
  return std::unexpected(MemoryLayoutError(MemoryLayoutError::Invalid{std::string(name)}));
}

}  // namespace

std::expected<std::uint32_t, MemoryLayoutError> align_up(std::uint32_t value,
                                                         std::uint32_t alignment,
                                                         std::string_view name) {
  // Callers pass only powers of two, so alignment - 1 cannot wrap.
  const auto bumped = support::checked_add(value, alignment - 1u);
  if (!bumped) return invalid(name);
  return *bumped & ~(alignment - 1u);
}

TileMemoryMap::TileMemoryMap()
    : free_{{support::c600::tile_memory_base, support::c600::tile_memory_end}} {}

std::expected<MemoryAllocation, MemoryLayoutError> TileMemoryMap::reserve(std::string_view name,
                                                                          AddressRange range) {
  if (range.start >= range.end) return invalid(name);
  const auto containing = std::find_if(free_.begin(), free_.end(), [&](const AddressRange& f) {
    return f.start <= range.start && range.end <= f.end;
  });
  if (containing == free_.end()) {
    return std::unexpected(
        MemoryLayoutError(MemoryLayoutError::Overlap{std::string(name), range.start, range.end}));
  }
  // The pieces left over lie inside the removed range, so inserting them in
  // its place keeps the list sorted by start.
  const AddressRange taken = *containing;
  auto at = free_.erase(containing);
  if (range.end < taken.end) at = free_.insert(at, AddressRange{range.end, taken.end});
  if (taken.start < range.start) free_.insert(at, AddressRange{taken.start, range.start});
  allocations_.push_back(MemoryAllocation{std::string(name), range, range});
  return allocations_.back();
}

std::expected<MemoryAllocation, MemoryLayoutError> TileMemoryMap::allocate(
    const MemoryRequest& request) {
  if (request.bytes == 0 || !std::has_single_bit(request.alignment) ||
      !std::has_single_bit(request.end_alignment) || request.bounds.start >= request.bounds.end) {
    return invalid(request.name);
  }
  for (const AddressRange& f : free_) {
    auto start = align_up(std::max(f.start, request.bounds.start), request.alignment, request.name);
    if (!start) return std::unexpected(std::move(start.error()));
    const auto payload_end = support::checked_add(*start, request.bytes);
    if (!payload_end) continue;
    const auto guarded_end = support::checked_add(*payload_end, request.guard_after);
    if (!guarded_end) continue;
    auto reserved_end = align_up(*guarded_end, request.end_alignment, request.name);
    if (!reserved_end) return std::unexpected(std::move(reserved_end.error()));
    if (*reserved_end > std::min(f.end, request.bounds.end)) continue;

    // reserve() may reshape free_, so the loop ends here either way.
    auto reserved = reserve(request.name, AddressRange{*start, *reserved_end});
    if (!reserved) return std::unexpected(std::move(reserved.error()));
    MemoryAllocation& record = allocations_.back();
    record.range = AddressRange{*start, *payload_end};
    return record;
  }
  return std::unexpected(
      MemoryLayoutError(MemoryLayoutError::OutOfMemory{request.name, request.bytes}));
}

std::expected<std::uint32_t, MemoryLayoutError> TileMemoryMap::next_free(
    std::uint32_t start, AddressRange bounds, std::uint32_t alignment,
    std::string_view name) const {
  if (!std::has_single_bit(alignment)) return invalid(name);
  for (const auto& [lo, hi] : free_ranges(bounds)) {
    const auto candidate = align_up(std::max(lo, start), alignment, name);
    if (!candidate) continue;
    if (*candidate < hi) return *candidate;
  }
  return std::unexpected(MemoryLayoutError(MemoryLayoutError::OutOfMemory{std::string(name), 1}));
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> TileMemoryMap::free_ranges(
    AddressRange bounds) const {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const AddressRange& f : free_) {
    const std::uint32_t lo = std::max(f.start, bounds.start);
    const std::uint32_t hi = std::min(f.end, bounds.end);
    if (lo < hi) out.emplace_back(lo, hi);
  }
  return out;
}

}  // namespace ipu_codegen::memory
