/*
 * Exercises the checked helpers at the limits of their types, where one more step no longer fits.
 */
#include "support/checked.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace {

TEST(Checked, AdditionAndMultiplicationReportOverflow) {
  EXPECT_EQ(support::checked_add<std::uint32_t>(0xFFFFFFFC, 3), 0xFFFFFFFFu);
  EXPECT_EQ(support::checked_add<std::uint32_t>(0xFFFFFFFC, 4), std::nullopt);
  // The product is 2^32, one more than 32 bits hold.
  EXPECT_EQ(support::checked_mul<std::uint32_t>(0x40000000, 4), std::nullopt);
  EXPECT_EQ(support::checked_sub<std::uint32_t>(0, 1), std::nullopt);
}

TEST(Checked, NarrowingRefusesValuesThatDoNotFit) {
  EXPECT_EQ(support::narrow<std::uint16_t>(65535u).value(), 65535);
  const auto too_big = support::narrow<std::uint16_t>(65536u);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().display(), "out of range integral type conversion attempted");
  // A negative value is refused, not re-signed to 4294967295.
  EXPECT_FALSE(support::narrow<std::uint32_t>(-1).has_value());
}

}  // namespace
