#include "support/tile.hpp"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <type_traits>

#include <gtest/gtest.h>

namespace {

using support::LogicalTile;
using support::PhysicalTile;

// The swap the types exist to stop; the compile-fail test shows the same at
// the interfaces that take tile numbers.
static_assert(!std::is_convertible_v<LogicalTile, PhysicalTile>);
static_assert(!std::is_convertible_v<PhysicalTile, LogicalTile>);
static_assert(!std::is_constructible_v<PhysicalTile, LogicalTile>);
static_assert(!std::is_constructible_v<LogicalTile, PhysicalTile>);
// No integer becomes a tile number implicitly, and a wider one not even
// explicitly: it could be truncated, so it goes through `from`.
static_assert(!std::is_convertible_v<std::uint32_t, LogicalTile>);
static_assert(std::is_constructible_v<LogicalTile, std::uint16_t>);
static_assert(std::is_constructible_v<PhysicalTile, std::uint32_t>);
static_assert(!std::is_constructible_v<PhysicalTile, std::uint64_t>);
static_assert(!std::is_constructible_v<LogicalTile, std::size_t>);
// A literal is checked while compiling.
static_assert(PhysicalTile{0xFFFFFFFF}.number() == 0xFFFFFFFFu);
static_assert(LogicalTile{1471}.number() == 1471u);

TEST(TileNumber, FromRefusesNumbersBeyond32BitsAndNegativeOnes) {
  EXPECT_EQ(PhysicalTile::from(std::uint64_t{0xFFFFFFFF}), PhysicalTile{0xFFFFFFFF});
  EXPECT_EQ(LogicalTile::from(std::size_t{1471}), LogicalTile{1471});
  for (const auto& refused :
       {PhysicalTile::from(std::uint64_t{0x100000000}), PhysicalTile::from(-1)}) {
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "out of range integral type conversion attempted");
  }
}

TEST(TileNumber, OrdersAndPrintsByNumber) {
  EXPECT_LT(PhysicalTile{2}, PhysicalTile{64});
  EXPECT_EQ(LogicalTile{}, LogicalTile{0});
  std::ostringstream printed;
  printed << PhysicalTile{1408};
  EXPECT_EQ(printed.str(), "1408");
}

}  // namespace
