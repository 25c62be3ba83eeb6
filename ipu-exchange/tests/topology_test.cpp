/*
 * Checks the C600 logical-to-physical tile table through both the free lookup function and the
 * Topology object. Sample rows fix the order, a sort of the whole table shows it is a permutation,
 * and a lookup past the end must return an error.
 */
#include "ipu_exchange/topology.hpp"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ipu_exchange::Topology;

TEST(C600LogicalToPhysical, MatchesTheKnownRowsOfTheTable) {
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
  // Sorts a copy, since finding value i at index i for all 1472 entries leaves no room for a
  // duplicate or a gap.
  std::vector<std::uint16_t> sorted = topology.logical_to_physical;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);
}

TEST(Topology, PhysicalLooksUpTheTableAndRefusesTilesBeyondIt) {
  const Topology topology = Topology::c600();
  EXPECT_EQ(topology.physical(0), 0);
  EXPECT_EQ(topology.physical(1471), 63);
  const auto beyond = topology.physical(1472);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error(), ipu_exchange::ExchangeError(ipu_exchange::ExchangeError::Tile{1472}));
  EXPECT_EQ(beyond.error().display(), "logical tile 1472 is out of range");
}

}  // namespace
