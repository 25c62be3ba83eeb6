// The configuration space as the host reaches it through the seam: plain
// registers, accesses the card does not know, virtual time, and the
// host-sync registers outside a load.

#include <gtest/gtest.h>

#include "host.hpp"

namespace ipu_sim_test {
namespace {

using ipu_sim::SimulatedC600;
using namespace std::chrono_literals;

// Checks how single register reads and writes behave on the simulated card when no load is
// running. Host issues the accesses, while peek, poke and write_count look at the card from
// behind. Each test builds its own card, so no register, fault or clock value carries over.
TEST(ConfigSpace, PlainRegistersHoldWhatWasWritten) {
  SimulatedC600 card;
  Host host(card);
  host.write(0x100, 0xC0FFEE);
  host.write(0x7FFFC, 1);
  EXPECT_EQ(host.read(0x100), 0xC0FFEEu);
  EXPECT_EQ(card.peek(0x7FFFC), 1u);
  EXPECT_EQ(card.write_count(0x100), 1u);
  card.poke(0x104, 5);
  EXPECT_EQ(host.read(0x104), 5u);
  // A poke changes the value without counting as a write by the host.
  EXPECT_EQ(card.write_count(0x104), 0u);
}

TEST(ConfigSpace, AccessesTimeAdvancesByTheirLatency) {
  SimulatedC600 card;
  card.latencies().register_read = 3us;
  card.latencies().register_write = 1us;
  Host host(card);
  const auto start = card.now();
  (void)host.read(0x100);
  host.write(0x100, 0);
  // One read of 3 us and one write of 1 us; the sleep then adds its 100 us.
  EXPECT_EQ(card.now() - start, 4us);
  (void)card.sleep_for(100us);
  EXPECT_EQ(card.now() - start, 104us);
}

TEST(ConfigSpace, UnknownAccessesAreTracedAndNeverStopTheModel) {
  SimulatedC600 card;
  card.trace().enable(true);
  Host host(card);
  volatile std::uint32_t local = 7;
  // local lies outside the card's window: the load gives all ones and the store is dropped, so 7
  // remains.
  EXPECT_EQ(card.load32(&local), 0xFFFFFFFFu);
  card.store32(&local, 1);
  EXPECT_EQ(local, 7u);
  std::size_t unknown = 0;
  for (const ipu_sim::Transaction& t : card.trace().transactions()) {
    if (t.kind == ipu_sim::Transaction::Kind::Unknown) ++unknown;
  }
  EXPECT_EQ(unknown, 2u);
  // The card still works.
  host.write(0x100, 3);
  EXPECT_EQ(host.read(0x100), 3u);
}

TEST(ConfigSpace, MarksOutsideALoadAreNeverAnswered) {
  SimulatedC600 card;
  Host host(card);
  host.write(reg::hsp_mark, 5);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(host.read(reg::hsp_mark), 5u);
  host.write(reg::hsp_mark, 0);
  EXPECT_EQ(host.read(reg::hsp_mark), 0u);
  host.write(reg::hsp_sync_control, 9);
  EXPECT_EQ(host.read(reg::hsp_sync_control), 9u);

  // Each fault fixes what its register reads back after 0 has been written to it.
  card.faults().mark_does_not_clear = 7;
  card.faults().sync_control_does_not_clear = 0xABCD0000;
  host.write(reg::hsp_mark, 0);
  host.write(reg::hsp_sync_control, 0);
  EXPECT_EQ(host.read(reg::hsp_mark), 7u);
  EXPECT_EQ(host.read(reg::hsp_sync_control), 0xABCD0000u);
}

TEST(ConfigSpace, ExchangeBuffersRestoredBookkeeping) {
  SimulatedC600 card;
  Host host(card);
  EXPECT_TRUE(card.exchange_restored());
  host.write(reg::ccsr, 0xFFFFFFFF);
  host.write(0x5404, 0x7FFFFFA);
  EXPECT_TRUE(card.release().guard_seen);
  host.write(reg::ccsr, 0xFFFFFBFD);
  EXPECT_FALSE(card.exchange_restored());
  for (std::uint32_t i = 0; i < 16; ++i) {
    // Sixteen registers in two groups: i = 8 gives 0x1B804 and i = 15 gives 0x1D404. Writing them
    // is not enough; ccsr has to be written back as well.
    host.write(i < 8 ? 0x5404 + 0x400 * i : 0x1B804 + 0x400 * (i - 8), i < 8 ? 0x2 : 0x20820A);
  }
  EXPECT_FALSE(card.exchange_restored());
  host.write(reg::ccsr, 0xFFFFFFFF);
  EXPECT_TRUE(card.exchange_restored());
}

}  // namespace
}  // namespace ipu_sim_test
