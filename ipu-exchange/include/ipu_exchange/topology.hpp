#pragma once
// The C600's two tile numberings: code generation and tile programs use
// logical numbers, the device, tile images and the loader physical ones. The
// table and its lookups speak in support's tile types, so that a logical
// number cannot be passed on where a physical one is meant.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "ipu_exchange/error.hpp"
#include "support/c600.hpp"
#include "support/tile.hpp"

namespace ipu_exchange {

// Number of tiles of the C600's processor.
inline constexpr std::uint16_t c600_tile_count = support::c600::tile_count;

// Logical tiles come in 32 columns of 46: each column is 23 pairs of
// neighbouring tiles, even columns running their pairs up from row 0, odd
// columns down from row 22. A physical row holds 64 tiles, and column c, side
// s of a pair lands at 4 * (c / 2) + 2 * s + (c mod 2) within it.
// Only defined for 0..1471.
[[nodiscard]] std::uint16_t c600_logical_to_physical(std::uint16_t logical);

struct Topology {
  // Physical tile, indexed by logical tile number.
  std::vector<support::PhysicalTile> logical_to_physical;
  // Logical tile, indexed by physical tile number, as c600() builds it: an
  // index that logical() checks against the table before it trusts it, so a
  // table changed after it was built is still answered, by a search.
  std::vector<std::uint32_t> physical_to_logical;

  // The C600 table, built from c600_logical_to_physical for 0..1471.
  [[nodiscard]] static Topology c600();

  [[nodiscard]] std::size_t tile_count() const { return logical_to_physical.size(); }

  // The physical tile of `logical`; ExchangeError::Tile beyond the table.
  [[nodiscard]] std::expected<support::PhysicalTile, ExchangeError> physical(
      support::LogicalTile logical) const;
  // The logical tile the table maps onto `physical`, none when no entry does.
  // Every tile's reading asks it, so it is a look-up in the index.
  [[nodiscard]] std::optional<support::LogicalTile> logical(support::PhysicalTile physical) const;

  friend bool operator==(const Topology&, const Topology&) = default;
};

}  // namespace ipu_exchange
