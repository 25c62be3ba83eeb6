/*
 * Computes the C600 tile numbering and answers lookups in both directions. A closed formula fills
 * the logical-to-physical table and, in the same pass, a reverse index. The table is the
 * authority: an index entry counts only when the table confirms it, and otherwise the table is
 * searched.
 */
#include "ipu_exchange/topology.hpp"

#include <algorithm>

namespace ipu_exchange {

std::uint16_t c600_logical_to_physical(std::uint16_t logical) {
  // All steps stay within 16 bits for 0..1471; the largest result is 1471.
  const unsigned pair = logical / 2u;
  const unsigned side = logical % 2u;
  const unsigned column = pair / 23u;
  unsigned row = pair % 23u;
  // Odd columns run backwards, so pair 22 ends column 0 in row 22 and pair 23 starts column 1 in
  // that same row. Logical 47 is pair 23, side 1: 64 * 22 + 0 + 1 + 2 = 1411.
  if (column % 2u == 1u) row = 22u - row;
  return static_cast<std::uint16_t>(64u * row + 4u * (column / 2u) + column % 2u + 2u * side);
}

namespace {

// An entry of the physical-to-logical index that no logical tile fills.
constexpr std::uint32_t no_logical_tile = 0xffffffff;

}  // namespace

Topology Topology::c600() {
  Topology topology;
  topology.logical_to_physical.reserve(c600_tile_count);
  for (std::uint16_t logical = 0; logical < c600_tile_count; ++logical) {
    const std::uint16_t physical = c600_logical_to_physical(logical);
    topology.logical_to_physical.emplace_back(physical);
    // Physical numbers do not arrive in order: logical 2 maps to 64, so the index grows to 65
    // entries and skipped slots hold the filler until their tile comes.
    if (physical >= topology.physical_to_logical.size()) {
      topology.physical_to_logical.resize(physical + 1u, no_logical_tile);
    }
    topology.physical_to_logical[physical] = logical;
  }
  return topology;
}

std::expected<support::PhysicalTile, ExchangeError> Topology::physical(
    support::LogicalTile logical) const {
  if (logical.number() >= logical_to_physical.size()) {
    return std::unexpected(ExchangeError(ExchangeError::Tile{logical}));
  }
  return logical_to_physical[logical.number()];
}

std::optional<support::LogicalTile> Topology::logical(support::PhysicalTile physical) const {
  if (physical.number() < physical_to_logical.size()) {
    const std::uint32_t indexed = physical_to_logical[physical.number()];
    // The bounds test must come first, since the filler or a stale entry can lie past the table's
    // end.
    if (indexed < logical_to_physical.size() && logical_to_physical[indexed] == physical) {
      return support::LogicalTile{indexed};
    }
  }
  const auto found = std::find(logical_to_physical.begin(), logical_to_physical.end(), physical);
  if (found == logical_to_physical.end()) return std::nullopt;
  // Logical numbers have 32 bits; entries beyond them have none.
  const auto index = static_cast<std::size_t>(found - logical_to_physical.begin());
  auto tile = support::LogicalTile::from(index);
  if (!tile) return std::nullopt;
  return *tile;
}

}  // namespace ipu_exchange
