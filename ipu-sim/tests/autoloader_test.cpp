// The autoloader: what it takes as a bootloader, and the job values it
// refuses by staying busy.

#include <gtest/gtest.h>

#include "host.hpp"

namespace ipu_sim_test {
namespace {

using ipu_sim::SimulatedC600;

// Drives the autoloader of a fresh simulated card through the host's register accesses, either
// with the complete install sequence or with single writes where a test needs a wrong or
// incomplete one. The order is the same throughout: control set to 0, the bootloader fed word by
// word with a control read after every 32, then the descriptor and control of job 1, then those of
// job 2. Results are judged by the busy bit, the load record and the exact diagnostics.
TEST(Autoloader, PlacesTheSignedBootloaderOnTheFirstTiles) {
  SimulatedC600 card;
  Host host(card);
  const std::vector<std::uint8_t> bootloader = signed_bootloader(4096);
  ASSERT_TRUE(host.install(bootloader, 1472));
  EXPECT_TRUE(card.diagnostics().empty());
  EXPECT_EQ(card.load_record().bootloader_tiles, 1472u);
  EXPECT_EQ(card.load_record().bootloader_bytes, 4096u);
  // Tile 1471 is the last of the 1472, so its content shows that the placement reached the end of
  // the range.
  EXPECT_EQ(card.read_tile_memory(1471, 0x4C000, 4096), bootloader);
  // The worked values of the install: 0x2001000 and 0x10013F, then
  // 0x209C004 and 0xB7F3F.
  EXPECT_EQ(card.peek(reg::autoloader_descriptor.number()), 0x209C004u);
  // Control holds the tile count less one above bit 8: 1471 << 9 is 0xB7E00, and with 0x13F in the
  // low bits that gives 0xB7F3F. The busy bit is masked out of the expected value because the job
  // has finished.
  EXPECT_EQ(card.peek(reg::autoloader_control.number()), 0xB7F3Fu & ~reg::autoloader_busy);
}

TEST(Autoloader, BusyForTheConfiguredReads) {
  SimulatedC600 card;
  card.latencies().autoloader_busy_reads = 3;
  Host host(card);
  const std::vector<std::uint8_t> bootloader = signed_bootloader(1024);
  host.write(reg::autoloader_control, 0);
  for (std::uint32_t i = 0; i < 256; ++i) {
    host.write(reg::autoloader_data, support::load_le32(bootloader.data() + 4 * i));
    // Done for its side effect: without a control read after each 32 words the next data word
    // would overflow the FIFO. The 256 words make up the 1024 bytes.
    if (i % 32 == 31) (void)host.read(reg::autoloader_control);
  }
  host.write(reg::autoloader_descriptor, 0x2000400);
  host.write(reg::autoloader_control, 0x10013F);
  // With a latency of 3, the first three reads show busy and the fourth shows it clear, so each
  // read here counts and an extra one would shift the result.
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(host.read(reg::autoloader_control) & reg::autoloader_busy);
  EXPECT_FALSE(host.read(reg::autoloader_control) & reg::autoloader_busy);
}

TEST(Autoloader, RefusesDataWithoutTheSignature) {
  SimulatedC600 card;
  Host host(card);
  std::vector<std::uint8_t> unsigned_bootloader = signed_bootloader(1024);
  // Byte 15 is the last of the 16 the diagnostic prints, so damage to the final signature byte
  // alone must be enough for a refusal.
  unsigned_bootloader[15] = 0;
  EXPECT_FALSE(host.install(unsigned_bootloader, 64));
  ASSERT_EQ(card.diagnostics().size(), 1u);
  EXPECT_EQ(card.diagnostics()[0],
            "autoloader job 1 (descriptor 0x2000400, control 0x10013f): the data does not begin "
            "with the bootloader signature (found 4b4f524056414e40424f4f4054323100)");
}

// One refused sequence. A job2_descriptor of 0 means that job 1 is the one refused and nothing
// further is written; otherwise job 1 must succeed first.
struct Refusal {
  const char* name;
  std::uint32_t job1_descriptor;
  std::uint32_t job1_control;
  std::uint32_t job2_descriptor;
  std::uint32_t job2_control;
  const char* diagnostic;
};

// Each row departs from a valid sequence in one value, and the diagnostic must match word for
// word. In "length", the low part 0x800 claims 2048 bytes where 1024 were fed. In "tiles", the
// field above bit 8 holds the count less one, so 1472 there asks for 1473 tiles, one more than the
// card has.
TEST(Autoloader, RefusedJobsStayBusy) {
  // A 1024-byte bootloader: K = 1, L = 255 & 0x3F = 63.
  const Refusal cases[] = {
      {"length", 0x2000800, 0x10013F, 0, 0,
       "autoloader job 1 (descriptor 0x2000800, control 0x10013f): the descriptor gives 2048 "
       "bytes, the FIFO holds 1024"},
      {"last word", 0x2000400, 0x10013E, 0, 0,
       "autoloader job 1 (descriptor 0x2000400, control 0x10013e): control should be 0x10013f"},
      {"job 1 flags", 0x2000400, 0x00013F, 0, 0,
       "autoloader job 1 (descriptor 0x2000400, control 0x13f): control should be 0x10013f"},
      {"blocks", 0x2000400, 0x10013F, 0x209C002, 0x13F,
       "autoloader job 2 (descriptor 0x209c002, control 0x13f): the descriptor gives 2 blocks, "
       "the bootloader has 1"},
      {"job 2 low bits", 0x2000400, 0x10013F, 0x209C001, 0x17F,
       "autoloader job 2 (descriptor 0x209c001, control 0x17f): control bits 8..0 should be "
       "0x13f"},
      {"tiles", 0x2000400, 0x10013F, 0x209C001, (1472u << 9) | 0x13F,
       "autoloader job 2 (descriptor 0x209c001, control 0xb813f): 1473 tiles, the card has 1472"},
      {"no job", 0x1234, 0x10013F, 0, 0,
       "autoloader job 0 (descriptor 0x1234, control 0x10013f): the descriptor names no job"},
  };
  for (const Refusal& c : cases) {
    // A new card per row, since a refused job leaves the autoloader busy and its diagnostic would
    // add to the next row's count.
    SimulatedC600 card;
    Host host(card);
    const std::vector<std::uint8_t> bootloader = signed_bootloader(1024);
    host.write(reg::autoloader_control, 0);
    for (std::uint32_t i = 0; i < 256; ++i) {
      host.write(reg::autoloader_data, support::load_le32(bootloader.data() + 4 * i));
      if (i % 32 == 31) (void)host.read(reg::autoloader_control);
    }
    host.write(reg::autoloader_descriptor, c.job1_descriptor);
    host.write(reg::autoloader_control, c.job1_control);
    if (c.job2_descriptor != 0) {
      // Job 1 has to be accepted before job 2 is written, or the refusal seen below would belong
      // to the wrong job.
      ASSERT_TRUE(host.idle()) << c.name;
      host.write(reg::autoloader_descriptor, c.job2_descriptor);
      host.write(reg::autoloader_control, c.job2_control);
    }
    EXPECT_FALSE(host.idle()) << c.name;
    ASSERT_EQ(card.diagnostics().size(), 1u) << c.name;
    EXPECT_EQ(card.diagnostics()[0], c.diagnostic) << c.name;
    // Holds for the job 2 rows as well: an accepted job 1 records no tiles by itself.
    EXPECT_EQ(card.load_record().bootloader_tiles, 0u) << c.name;
  }
}

TEST(Autoloader, FifoOverflowsWithoutTheFlushReads) {
  SimulatedC600 card;
  Host host(card);
  host.write(reg::autoloader_control, 0);
  // Words 0 to 31 fill the FIFO, and the 33rd, index 32, is the first without room. Stopping there
  // keeps it to one diagnostic.
  for (std::uint32_t i = 0; i < 33; ++i) host.write(reg::autoloader_data, 0);
  ASSERT_EQ(card.diagnostics().size(), 1u);
  EXPECT_EQ(card.diagnostics()[0],
            "autoloader data word 32 overflows the 32-word FIFO: the control register was not "
            "read after the last 32 words");
}

TEST(Autoloader, StuckFaultPerJob) {
  for (std::uint32_t job : {0u, 1u, 2u}) {
    SimulatedC600 card;
    card.faults().stuck_autoloader_job = job;
    Host host(card);
    EXPECT_FALSE(host.install(signed_bootloader(), 64)) << job;
    // Sticking at job 2 still records the 64 tiles although install fails, while sticking at job 0
    // or 1 comes before any placement. No diagnostic is expected, because the host's sequence was
    // correct.
    EXPECT_EQ(card.load_record().bootloader_tiles, job == 2 ? 64u : 0u) << job;
    EXPECT_TRUE(card.diagnostics().empty());
  }
}

}  // namespace
}  // namespace ipu_sim_test
