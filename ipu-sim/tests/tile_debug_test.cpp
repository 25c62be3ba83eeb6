// The debug windows: context states, stop and release, and the TDI
// instructions executed in the tile interpreter.

#include <gtest/gtest.h>

#include "host.hpp"

namespace ipu_sim_test {
namespace {

using ipu_sim::SimulatedC600;
namespace tdi = reg::tdi;

// Runs one TDI word the way the driver does; returns the final status.
std::uint32_t execute(Host& host, std::uint16_t tile, std::uint32_t context, std::uint32_t word,
                      int reads = 10) {
  // The order matters: the instruction write starts the word, and it needs the prepare value and
  // the context to be in place by then.
  host.write_debug(tile, tdi::prepare, tdi::prepare_value);
  host.write_debug(tile, tdi::context, context);
  host.write_debug(tile, tdi::instruction, word);
  std::uint32_t status = 0;
  // Polls until the busy bit clears. If it never does, the busy status itself is returned, so a
  // caller can tell a timeout from 0, which means success, and from an error code. reads must be
  // positive, or the initial 0 would pass for success.
  for (int i = 0; i < reads; ++i) {
    status = host.read_debug(tile, tdi::status);
    if (!(status & tdi::status_busy)) break;
  }
  return status;
}

// A card whose tile 0 ran `trap 0` (state 3, PBRK0, pc 0x4c010).
class Trapped : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.install(signed_bootloader(), 64));
    host.prepare_load(1 << 20);
    std::vector<std::uint32_t> tiles(64);
    for (std::uint32_t j = 0; j < 64; ++j) tiles[j] = j;
    // Tile 1 halts instead: `halt` at its entry.
    std::vector<std::vector<std::uint8_t>> images(64, image());
    // The first word of the image is replaced by the `halt` word, so tile 1 ends in state 2 while
    // the others trap in state 3.
    images[1] = image(992, 0x45000000);
    host.write_batch(tiles, images);
    // Three marks are needed in turn: one for the batch, one for the sentinel that ends the load,
    // and one for the synchronisation after it.
    ASSERT_TRUE(host.mark(1));
    host.write_sentinel();
    ASSERT_TRUE(host.mark(1));
    ASSERT_TRUE(host.mark(1));
  }
  // Declared before host, which refers to it: members are destroyed in reverse order, so the card
  // is still there when Host closes the device.
  SimulatedC600 card;
  Host host{card};
};

TEST_F(Trapped, StatusAndProgramCounterThroughTheTdi) {
  EXPECT_EQ(execute(host, 0, 0, tdi::get_status), 0u);
  // A value takes two words to reach the host: the first fetches it inside the tile, and
  // put_debug_data then moves it to the data register that the next line reads.
  EXPECT_EQ(execute(host, 0, 0, tdi::put_debug_data), 0u);
  EXPECT_EQ(host.read_debug(0, tdi::data), 0x20u);
  EXPECT_EQ(execute(host, 0, 0, tdi::get_program_counter), 0u);
  EXPECT_EQ(execute(host, 0, 0, tdi::put_debug_data), 0u);
  EXPECT_EQ(host.read_debug(0, tdi::data), 0x4C010u);
  // The injected words leave the context as it was.
  EXPECT_EQ(card.tile_run(0)->pc, 0x4C010u);
  // Context 0 has the lowest two bits of the register: 3 after the trap on tile 0, 2 after the
  // halt on tile 1.
  EXPECT_EQ(host.read_debug(0, tdi::context_states) & 3, 3u);
  EXPECT_EQ(host.read_debug(1, tdi::context_states) & 3, 2u);
  EXPECT_TRUE(card.diagnostics().empty());
}

TEST_F(Trapped, TdiErrorCodes) {
  // Not prepared.
  host.write_debug(0, tdi::context, 0);
  // execute cannot be used here, as it would write the prepare value whose absence gives status 2.
  host.write_debug(0, tdi::instruction, tdi::get_status);
  EXPECT_EQ(host.read_debug(0, tdi::status), 2u);
  EXPECT_EQ(card.diagnostics().back(),
            "tile 0 TDI instruction 0x41000001 issued without writing 6 to debug register 9");
  // A word the debug interface cannot run (a branch).
  EXPECT_EQ(execute(host, 0, 0, 0x43000000), 4u);
  EXPECT_EQ(card.diagnostics().back(),
            "tile 0 TDI instruction 0x43000000 raised TEXCPT_INVALID_INSTR");
  // Contexts beyond the tile's sixteen.
  EXPECT_EQ(execute(host, 0, 16, tdi::get_status), 3u);
  EXPECT_EQ(card.diagnostics().back(), "tile 0 TDI context 16 does not exist");
  // A running context.
  card.set_context_state(5, 0, 1);
  EXPECT_EQ(execute(host, 5, 0, tdi::get_status), 1u);
  EXPECT_EQ(card.diagnostics().back(), "tile 5 TDI instruction 0x41000001 in running context 0");
}

TEST_F(Trapped, WorkerContextsReadAsIdle) {
  // Context 3 runs nothing: its status and pc are 0, and reading them
  // leaves context 0's data alone.
  EXPECT_EQ(execute(host, 0, 3, tdi::get_program_counter), 0u);
  EXPECT_EQ(execute(host, 0, 3, tdi::put_debug_data), 0u);
  EXPECT_EQ(host.read_debug(0, tdi::data), 0u);
  // Context 0 is read again after the worker to show that its 0x20 was not overwritten by the
  // worker's 0.
  EXPECT_EQ(execute(host, 0, 0, tdi::get_status), 0u);
  EXPECT_EQ(execute(host, 0, 0, tdi::put_debug_data), 0u);
  EXPECT_EQ(host.read_debug(0, tdi::data), 0x20u);
  EXPECT_TRUE(card.diagnostics().empty());
}

TEST_F(Trapped, TdiBusyLatencyAndFaults) {
  card.latencies().tdi_busy_reads = 2;
  // The steps of execute are spelled out because its loop would hide the busy reads: with a
  // latency of 2, two reads return busy and the third the final status.
  host.write_debug(0, tdi::prepare, 6);
  host.write_debug(0, tdi::context, 0);
  host.write_debug(0, tdi::instruction, tdi::get_status);
  EXPECT_EQ(host.read_debug(0, tdi::status), tdi::status_busy);
  EXPECT_EQ(host.read_debug(0, tdi::status), tdi::status_busy);
  EXPECT_EQ(host.read_debug(0, tdi::status), 0u);

  card.latencies().tdi_busy_reads = 0;
  card.faults().tdi_error = 5;
  EXPECT_EQ(execute(host, 0, 0, tdi::get_status), 5u);
  // Cleared before the next fault is set, so that the stuck busy bit is tested alone.
  card.faults().tdi_error.reset();
  card.faults().tdi_stays_busy = true;
  EXPECT_EQ(execute(host, 0, 0, tdi::get_status, 1000), tdi::status_busy);
}

TEST(TileDebug, StopAndReleaseAContext) {
  SimulatedC600 card;
  Host host(card);
  card.set_context_state(7, 0, 1);
  card.set_context_state(7, 1, 3);
  // Each context takes two bits, context 0 lowest: state 1 for context 0 and 3 << 2 = 12 for
  // context 1 give 0xD.
  EXPECT_EQ(host.read_debug(7, tdi::context_states), 0xDu);
  card.latencies().stop_reads = 2;
  host.write_debug(7, tdi::stop_mask, 0x1);
  // With stop_reads at 2, the context still reads as running twice and as stopped, state 2, on the
  // third read.
  EXPECT_EQ(host.read_debug(7, tdi::context_states) & 3, 1u);
  EXPECT_EQ(host.read_debug(7, tdi::context_states) & 3, 1u);
  EXPECT_EQ(host.read_debug(7, tdi::context_states) & 3, 2u);
  EXPECT_EQ(execute(host, 7, 0, tdi::get_status), 0u);
  // Clearing the mask lets context 0 run again, so the register returns to 0xD. Context 1 kept its
  // state 3 throughout.
  host.write_debug(7, tdi::stop_mask, 0);
  EXPECT_EQ(host.read_debug(7, tdi::context_states), 0xDu);
  host.write_debug(7, tdi::release, 0x1);
  EXPECT_TRUE(card.diagnostics().empty());
  // A release nobody asked for.
  host.write_debug(7, tdi::release, 0x2);
  EXPECT_EQ(card.diagnostics().back(),
            "tile 7 release register written for context 1, which no stop request held");
}

TEST(TileDebug, ContextThatNeverStops) {
  SimulatedC600 card;
  card.faults().context_never_stops = true;
  Host host(card);
  card.set_context_state(0, 0, 1);
  host.write_debug(0, tdi::stop_mask, 1);
  // An assertion, so that the loop ends at the first wrong read instead of failing up to a hundred
  // times.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(host.read_debug(0, tdi::context_states) & 3, 1u);
}

TEST(TileDebug, ReadOnlyAndUnknownRegistersAreTracedNotFatal) {
  SimulatedC600 card;
  card.trace().enable(true);
  Host host(card);
  // The write has no effect, as the read of 0 below shows, whereas unknown register 5 keeps its
  // value and returns 0x1234.
  host.write_debug(3, tdi::context_states, 0xFF);
  host.write_debug(3, 5, 0x1234);
  EXPECT_EQ(host.read_debug(3, tdi::context_states), 0u);
  EXPECT_EQ(host.read_debug(3, 5), 0x1234u);
  std::vector<std::string> unknown;
  for (const ipu_sim::Transaction& t : card.trace().transactions()) {
    // Host's own accesses are traced as well, so only the unknown ones are picked out. Reading
    // context_states is a known access and adds no entry, which leaves three texts in the order of
    // the calls.
    if (t.kind == ipu_sim::Transaction::Kind::Unknown) unknown.push_back(t.text);
  }
  const std::vector<std::string> expected{
      "write to read-only debug register 0 of tile 3",
      "write to unknown debug register 5 of tile 3",
      "read of unknown debug register 5 of tile 3",
  };
  EXPECT_EQ(unknown, expected);
}

}  // namespace
}  // namespace ipu_sim_test
