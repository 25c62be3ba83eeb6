/*
 * Pins down the text and the equality of exchange errors. The first test pairs errors with their
 * expected display text, debug text and absent cause, and hands each pair to a shared checker; the
 * second compares errors directly. A change to the wording of a message has to be matched here.
 */
#include "ipu_exchange/error.hpp"

#include <gtest/gtest.h>

#include "support_test/error_forms.hpp"

namespace {

using ipu_exchange::ExchangeError;

// No variant wraps a cause.
struct ErrorCase {
  ExchangeError error;
  support_test::ErrorForms forms;
};

TEST(ExchangeError, EveryVariantHasItsFixedDisplayAndDebugForm) {
  // The two forms can differ in number base: the address 0x4c000 displays in hex, while its debug
  // form gives decimal 311296.
  const ErrorCase cases[] = {
      {ExchangeError::Tile{support::LogicalTile{1472}},
       {"logical tile 1472 is out of range", "Tile(1472)", nullptr}},
      {ExchangeError::DuplicateTile{},
       {"exchange endpoints must be distinct", "DuplicateTile", nullptr}},
      {ExchangeError::Count{0}, {"exchange count 0 is outside 1..=4148", "Count(0)", nullptr}},
      {ExchangeError::ReceiverSet{}, {"invalid multicast receiver set", "ReceiverSet", nullptr}},
      {ExchangeError::schedule("brz operand"),
       {"exchange schedule is not encodable: brz operand", "Schedule(\"brz operand\")", nullptr}},
      {ExchangeError::PlanOffsetRange{70000, 65535},
       {"exchange event offset 70000 cycles from the phase-entry sync exceeds the encodable "
        "maximum of 65535 cycles",
        "PlanOffsetRange { cycles: 70000, maximum: 65535 }", nullptr}},
      {ExchangeError::Address{0x4c000},
       {"tile address 0x4c000 is not encodable", "Address(311296)", nullptr}},
      {ExchangeError::HostPacket{},
       {"host exchange address or length is not encodable", "HostPacket", nullptr}},
  };
  for (const auto& c : cases) support_test::expect_forms(c.error, c.forms);
}

TEST(ExchangeError, ComparesByVariantAndPayload) {
  EXPECT_EQ(ExchangeError::schedule("setzi operand"), ExchangeError::schedule("setzi operand"));
  EXPECT_NE(ExchangeError::schedule("setzi operand"), ExchangeError::schedule("call operand"));
  // Both errors carry the number 1, so only the variant can tell them apart.
  EXPECT_NE(ExchangeError(ExchangeError::Tile{support::LogicalTile{1}}),
            ExchangeError(ExchangeError::Count{1}));
}

}  // namespace
