#include "ipu_exchange/error.hpp"

#include <gtest/gtest.h>

namespace {

using ipu_exchange::ExchangeError;

struct ErrorCase {
  ExchangeError error;
  const char* display;
  const char* debug;
};

TEST(ExchangeError, EveryVariantHasItsFixedDisplayAndDebugForm) {
  const ErrorCase cases[] = {
      {ExchangeError::Tile{1472}, "logical tile 1472 is out of range", "Tile(1472)"},
      {ExchangeError::DuplicateTile{}, "exchange endpoints must be distinct", "DuplicateTile"},
      {ExchangeError::Count{0}, "exchange count 0 is outside 1..=4148", "Count(0)"},
      {ExchangeError::ReceiverSet{}, "invalid multicast receiver set", "ReceiverSet"},
      {ExchangeError::schedule("brz operand"), "exchange schedule is not encodable: brz operand",
       "Schedule(\"brz operand\")"},
      {ExchangeError::PlanOffsetRange{70000, 65535},
       "exchange event offset 70000 cycles from the phase-entry sync exceeds the encodable "
       "maximum of 65535 cycles",
       "PlanOffsetRange { cycles: 70000, maximum: 65535 }"},
      {ExchangeError::Address{0x4c000}, "tile address 0x4c000 is not encodable",
       "Address(311296)"},
      {ExchangeError::HostPacket{}, "host exchange address or length is not encodable",
       "HostPacket"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.source(), nullptr) << c.display;
  }
}

TEST(ExchangeError, ComparesByVariantAndPayload) {
  EXPECT_EQ(ExchangeError::schedule("setzi operand"), ExchangeError::schedule("setzi operand"));
  EXPECT_NE(ExchangeError::schedule("setzi operand"), ExchangeError::schedule("call operand"));
  EXPECT_NE(ExchangeError(ExchangeError::Tile{1}), ExchangeError(ExchangeError::Count{1}));
}

}  // namespace
