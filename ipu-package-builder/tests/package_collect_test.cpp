/*
 * Builds small trees of tile steps and checks the two collectors that walk them, one gathering
 * kernel symbols and the other exchange row ranges. Both descend into repeat bodies and add to a
 * container the caller passes in, so results from several programs can accumulate. The helpers
 * fill in just enough of each step for the walk, and the expected values depend on symbols, row
 * addresses and row lengths.
 */
#include <gtest/gtest.h>

#include "ipu_package_builder/package.hpp"

namespace {

using namespace ipu_codegen;

TileStep compute(std::string symbol) {
  ComputeStep step;
  step.symbol = std::move(symbol);
  step.output_address = TileAddress::absolute(0x4C000);
  step.input_addresses = {TileAddress::absolute(0x4C000)};
  return step;
}

TileStep exchange(std::uint32_t address, std::size_t words) {
  ExchangeStep step;
  step.active = true;
  step.program = PlacedExchangeRow{address, std::vector<std::uint32_t>(words, 0x43A00000)};
  // Patch rows are the code generator's business, not the layout's.
  step.setup_patch = ExchangeSetupPatch{{0x70000, {0}}, {0x70010, {1}}};
  return step;
}

// The count of 2 must not show in the results: a body is walked once, however often it runs.
TileStep repeat(std::vector<TileStep> body) {
  RepeatStep step;
  step.count = 2;
  step.body = std::move(body);
  return step;
}

TEST(CollectComputeSymbols, WalksRepeatBodiesInOrderAndKeepsDuplicates) {
  const std::vector<TileStep> steps{compute("a"), exchange(0x60000, 2),
                                    repeat({compute("b"), repeat({compute("c")}), compute("a")}),
                                    compute("d")};
  std::vector<std::string> symbols{"first"};
  // The entry already in the vector stays in front, which shows that the collector appends and
  // does not clear.
  collect_compute_symbols(symbols, steps);
  EXPECT_EQ(symbols, (std::vector<std::string>{"first", "a", "b", "c", "a", "d"}));
}

TEST(CollectExchangeRows, TheLargestEndWinsForOneAddress) {
  std::map<std::uint32_t, std::uint32_t> rows{{0x60000, 0x60010}};
  const std::vector<TileStep> steps{exchange(0x60000, 2), compute("a"),
                                    repeat({repeat({exchange(0x61000, 3)})}), exchange(0x60000, 8)};
  // The map goes from start address to exclusive end. At 0x60000 the first row ends at 0x60008 and
  // leaves the existing 0x60010 alone, then the 8-word row raises it to 0x60020.
  ASSERT_TRUE(collect_exchange_rows(rows, steps));
  EXPECT_EQ(rows, (std::map<std::uint32_t, std::uint32_t>{{0x60000, 0x60020}, {0x61000, 0x6100C}}));
}

TEST(CollectExchangeRows, Overflows) {
  // A row of 2^30 words would need a 4 GiB vector; the size rule is checked
  // through the end rule instead, with a row ending past 32 bits.
  std::map<std::uint32_t, std::uint32_t> rows;
  // Four words from 0xFFFFFFF8 end at 0x100000008, which no 32-bit end can hold. Nesting the row
  // in a repeat shows that the error travels out of the recursion.
  const std::vector<TileStep> steps{compute("a"), repeat({exchange(0xFFFFFFF8, 4)})};
  const auto collected = collect_exchange_rows(rows, steps);
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error().display(), "invalid package build: exchange row range overflow");
}

}  // namespace
