/*
 * Checks the C600 numbering and the two lookups built on it. Known pairs pin the formula, and a
 * sort shows that the whole table has no gap or duplicate. The lookup tests cover round trips,
 * numbers past the end, and tables whose reverse index is empty or out of date.
 */
#include "ipu_exchange/topology.hpp"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ipu_exchange::Topology;
using support::LogicalTile;
using support::PhysicalTile;

TEST(C600LogicalToPhysical, MatchesTheKnownRowsOfTheTable) {
  // Several rows sit where the layout turns: logical 44 and 46 are pairs 22 and 23, both in row 22
  // but in columns 0 and 1, and 92 opens column 2 at physical 4.
  const std::pair<std::uint16_t, std::uint16_t> rows[] = {
      {0, 0},     {1, 2},  {2, 64}, {3, 66}, {44, 1408}, {45, 1410}, {46, 1409},
      {47, 1411}, {90, 1}, {91, 3}, {92, 4}, {93, 6},    {1470, 61}, {1471, 63},
  };
  for (const auto& [logical, physical] : rows) {
    EXPECT_EQ(ipu_exchange::c600_logical_to_physical(logical), physical) << logical;
  }
}

TEST(Topology, C600TableIsAPermutationOfEveryPhysicalTile) {
  const Topology topology = Topology::c600();
  ASSERT_EQ(topology.tile_count(), 1472u);
  std::vector<PhysicalTile> sorted = topology.logical_to_physical;
  std::sort(sorted.begin(), sorted.end());
  // With the size already fixed, sorted[i] == i at every position rules out both duplicates and
  // gaps.
  for (std::size_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i].number(), i);
}

TEST(Topology, PhysicalLooksUpTheTableAndRefusesTilesBeyondIt) {
  const Topology topology = Topology::c600();
  EXPECT_EQ(topology.physical(LogicalTile{0}), PhysicalTile{0});
  EXPECT_EQ(topology.physical(LogicalTile{1471}), PhysicalTile{63});
  const auto beyond = topology.physical(LogicalTile{1472});
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error(),
            ipu_exchange::ExchangeError(ipu_exchange::ExchangeError::Tile{LogicalTile{1472}}));
  EXPECT_EQ(beyond.error().display(), "logical tile 1472 is out of range");
  // A logical number beyond 16 bits is named whole, not cut to its low half.
  EXPECT_EQ(topology.physical(LogicalTile{0x10000}).error().display(),
            "logical tile 65536 is out of range");
}

TEST(Topology, LogicalIsTheInverseAndNamesNoTileTheTableDoesNotReach) {
  const Topology topology = Topology::c600();
  for (std::uint32_t l = 0; l < topology.tile_count(); ++l) {
    const auto physical = topology.physical(LogicalTile{l});
    ASSERT_TRUE(physical.has_value());
    ASSERT_EQ(topology.logical(*physical), LogicalTile{l});
  }
  EXPECT_EQ(topology.logical(PhysicalTile{1472}), std::nullopt);
  // The empty index forces a scan of the table, which holds physical 0 and 2 but not 1.
  const Topology gap{{PhysicalTile{0}, PhysicalTile{2}}, {}};
  EXPECT_EQ(gap.logical(PhysicalTile{2}), LogicalTile{1});
  EXPECT_EQ(gap.logical(PhysicalTile{1}), std::nullopt);
  // A table changed after c600() built its index: the stale index entry is
  // not trusted, the table is.
  Topology swapped = Topology::c600();
  // The table now starts 2, 0 while the index still sends physical 0 to logical 0; that entry
  // holds 2, so the scan finds 0 at logical 1.
  std::swap(swapped.logical_to_physical[0], swapped.logical_to_physical[1]);
  EXPECT_EQ(swapped.logical(PhysicalTile{0}), LogicalTile{1});
  EXPECT_EQ(swapped.logical(swapped.logical_to_physical[0]), LogicalTile{0});
}

}  // namespace
