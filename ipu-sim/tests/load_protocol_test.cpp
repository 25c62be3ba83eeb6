// The bootloader's side of the load: batches, the execute sentinel and the
// final mark, and every rule whose breaking leaves a mark unanswered.

#include <functional>

#include <gtest/gtest.h>

#include "host.hpp"
#include "ipu_isa/exception.hpp"

namespace ipu_sim_test {
namespace {

using ipu_sim::SimulatedC600;

// Drives the simulated card through a tile load and checks what it answers, records and complains
// about. A test installs a bootloader, prepares the host buffer, writes a batch and then a mark;
// an answered mark reads back as 0, and an unanswered one is how a refusal shows. Once the batches
// are in, a buffer full of 0xFF and another mark announce the start, and a final mark starts the
// tiles. The fixture gives its tests a card ready for one batch of 64 tiles, while the rule tests
// build their own cards, because a broken load does not recover.
class LoadProtocol : public ::testing::Test {
 protected:
  // Tiles 0 to 63 run the bootloader, so exactly one batch is due before the sentinel. The 1 MiB
  // buffer is ample: 64 images of three frames need 4096 + 64 * 3 * 1024 = 200704 bytes.
  void SetUp() override {
    ASSERT_TRUE(host.install(signed_bootloader(), 64));
    host.prepare_load(1 << 20);
  }
  // Declared before the host, because the host's constructor opens the card and its destructor
  // still detaches, unmaps and closes through it.
  SimulatedC600 card;
  Host host{card};
};

TEST_F(LoadProtocol, BatchSentinelAndFinalMarkRunTheTiles) {
  // 2000 bytes take (2000 + 991) / 992 = 3 frames; the third carries 16 bytes of image and 976 of
  // padding.
  std::vector<std::vector<std::uint8_t>> batch = images(2000);
  host.write_batch(tile_numbers(), batch);
  ASSERT_TRUE(host.mark(1));
  EXPECT_EQ(card.read_tile_memory(5, 0x4C010, 2000), batch[5]);
  // The rest of the last frame's payload is loaded as the zeros it holds.
  EXPECT_EQ(card.read_tile_memory(5, 0x4C010 + 2000, 976), std::vector<std::uint8_t>(976, 0));
  // Loading alone starts nothing: a tile has no run to report until the final mark.
  EXPECT_FALSE(card.tile_run(5));

  host.write_sentinel();
  // The same mark value announces a batch and the sentinel; the card tells them apart by how many
  // tiles are still to be loaded.
  ASSERT_TRUE(host.mark(1));
  EXPECT_TRUE(card.load_record().sentinel_seen);
  // The final mark may differ from 1, and the card records the value it was given.
  ASSERT_TRUE(host.mark(7));
  EXPECT_EQ(card.load_record().final_mark, 7u);
  EXPECT_EQ(card.load_record().tiles_started, 64u);
  const auto run = card.tile_run(63);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->state, 3u);
  EXPECT_EQ(run->pc, 0x4C010u);
  EXPECT_EQ(run->status, 0x20u);
  // The low two bits of debug register 0 show the same state as the run record.
  EXPECT_EQ(host.read_debug(63, 0) & 3, 3u);
  // The streamed message is evaluated only on failure, so the index is never applied to an empty
  // list.
  EXPECT_TRUE(card.diagnostics().empty()) << card.diagnostics()[0];
  // The bootloader is gone once the application runs.
  EXPECT_FALSE(host.mark(1));
  EXPECT_EQ(card.diagnostics().back(), "mark 1 written after the application started");
}

TEST_F(LoadProtocol, AcknowledgesAfterTheConfiguredReads) {
  card.latencies().mark_ack_reads = 4;
  host.write_batch(tile_numbers(), images());
  // Written directly, since mark() would poll and use up the reads counted below.
  host.write(reg::hsp_mark, 1);
  // With a setting of 4, four reads still return the mark and the fifth returns 0.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(host.read(reg::hsp_mark), 1u);
  EXPECT_EQ(host.read(reg::hsp_mark), 0u);
}

TEST_F(LoadProtocol, AMarkBeforeTheLastWasAnsweredBreaksTheLoad) {
  card.latencies().mark_ack_reads = 4;
  host.write_batch(tile_numbers(), images());
  host.write(reg::hsp_mark, 1);
  host.write(reg::hsp_mark, 1);
  EXPECT_EQ(card.diagnostics().back(), "mark 1 written before the device answered mark 1");
  // Ten reads are more than the four that would have earned an answer, so the mark is now stuck
  // for good.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(host.read(reg::hsp_mark), 1u);
}

TEST_F(LoadProtocol, WithoutCopyingTheTilesStayEmpty) {
  card.set_copy_frames(false);
  host.write_batch(tile_numbers(), images());
  ASSERT_TRUE(host.mark(1));
  // A copied image would show here, as its first word 0x44000000 has a nonzero byte. The batch is
  // still acknowledged and counted.
  EXPECT_EQ(card.read_tile_memory(0, 0x4C010, 4), std::vector<std::uint8_t>(4, 0));
  EXPECT_EQ(card.load_record().tiles_loaded, 64u);
}

struct Broken {
  const char* name;
  // Runs after a valid batch is in the buffer and before its mark; it receives the start of the
  // buffer and may write registers through the host.
  std::function<void(Host&, std::uint8_t*)> breaks;
  const char* diagnostic;
};

// Frame i of descriptor j in a batch of 64 two-frame images.
std::uint8_t* frame(std::uint8_t* buffer, std::size_t j, std::size_t i = 0) {
  // Right only while each image takes two frames, that is 993 to 1984 bytes. Frame 1 of descriptor
  // 3 is at 4096 + 3 * 2048 + 1024 = 11264.
  return buffer + 4096 + 2048 * j + 1024 * i;
}

// Each case spoils one thing in an otherwise valid load, so the first diagnostic must name exactly
// that rule. In the descriptor gap case, image 0 fills 4096 to 6144, and moving descriptor 1 to
// 7168 leaves one frame unused.
TEST(LoadProtocolRules, ABrokenRuleLeavesTheMarkUnanswered) {
  const Broken cases[] = {
      {"frame index", [](Host&, std::uint8_t* b) { support::store_le32(frame(b, 3), 1); },
       "batch 0: descriptor 3 frame 0 carries frame index 1"},
      {"tile number", [](Host&, std::uint8_t* b) { support::store_le32(frame(b, 3, 1) + 4, 9); },
       "batch 0: descriptor 3 frame 1 names tile 9, its first frame tile 3"},
      {"last flag missing",
       [](Host&, std::uint8_t* b) { support::store_le32(frame(b, 0, 1) + 8, 0); },
       "batch 0: descriptor 0 frame 1 of 2 has flags 0x0, not 0x8000000"},
      {"early last flag",
       [](Host&, std::uint8_t* b) { support::store_le32(frame(b, 0) + 8, 0x08000000); },
       "batch 0: descriptor 0 frame 0 of 2 has flags 0x8000000, not 0x0"},
      {"reserved word", [](Host&, std::uint8_t* b) { support::store_le32(frame(b, 2) + 12, 1); },
       "batch 0: descriptor 2 frame 0 has 0x1 in its reserved word"},
      {"tail", [](Host&, std::uint8_t* b) { frame(b, 63, 1)[1023] = 0xFE; },
       "batch 0: descriptor 63 frame 1 does not end in sixteen 0xff bytes"},
      {"descriptor gap", [](Host&, std::uint8_t* b) { support::store_le32(b + 8, 4096 + 3072); },
       "batch 0: descriptor 1 points at byte 7168, the image should follow at 6144"},
      {"zero frames", [](Host&, std::uint8_t* b) { support::store_le32(b + 4, 0); },
       "batch 0: descriptor 0 gives 0 frames, the bootloader takes 1 to 643"},
      {"too many frames", [](Host&, std::uint8_t* b) { support::store_le32(b + 4, 644); },
       "batch 0: descriptor 0 gives 644 frames, the bootloader takes 1 to 643"},
      {"descriptor area", [](Host&, std::uint8_t* b) { b[4095] = 1; },
       "batch 0: bytes 512 to 4096 of the descriptor area are not zero"},
      {"loader setup", [](Host& h, std::uint8_t*) { h.write(0x3044, 0x400); },
       "batch 0: register 0x3044 holds 0x400, not 0x800"},
      {"exchange buffer", [](Host& h, std::uint8_t*) { h.write(0x1D404, 0x20820A); },
       "exchange buffer 15 holds 0x20820a, not 0x7fffffa of the loading configuration"},
      {"primary buffer", [](Host& h, std::uint8_t*) { h.write(0x5404, 0x7FFFFFA); },
       "exchange buffer 0 holds 0x7fffffa, not 0x2 of the loading configuration"},
      {"CCSR", [](Host& h, std::uint8_t*) { h.write(0x2000, 0x400); },
       "CCSR holds 0x400: bits 0x402 must be clear while tiles load"},
      {"no bootloader",
       [](Host&, std::uint8_t* b) {
         // Both frames are renamed together; changing one alone would trip the rule that an
         // image's frames name the same tile. Tile 64 is the first one beyond the 64 installed.
         for (int i = 0; i < 2; ++i) support::store_le32(frame(b, 10, i) + 4, 64);
       },
       "batch 0: descriptor 10 names tile 64, which runs no bootloader"},
      {"no such tile",
       [](Host&, std::uint8_t* b) {
         for (int i = 0; i < 2; ++i) support::store_le32(frame(b, 10, i) + 4, 1472);
       },
       "batch 0: descriptor 10 names tile 1472; the card has 1472 tiles"},
      {"tile twice",
       [](Host&, std::uint8_t* b) {
         // Descriptor 2 has already loaded tile 2 when descriptor 10 is reached.
         for (int i = 0; i < 2; ++i) support::store_le32(frame(b, 10, i) + 4, 2);
       },
       "batch 0: descriptor 10 loads tile 2 a second time"},
  };
  for (const Broken& c : cases) {
    SimulatedC600 card;
    Host host(card);
    ASSERT_TRUE(host.install(signed_bootloader(), 64));
    // The card only needs the buffer to hold what the descriptors reach.
    host.prepare_load(1 << 20);
    // 1500 bytes give two frames per image, as frame() assumes.
    host.write_batch(tile_numbers(), images(1500));
    c.breaks(host, host.buffer());
    EXPECT_FALSE(host.mark(1, 50)) << c.name;
    // Stops the test here, because the next line indexes the first diagnostic.
    ASSERT_FALSE(card.diagnostics().empty()) << c.name;
    EXPECT_EQ(card.diagnostics()[0], c.diagnostic) << c.name;
    EXPECT_EQ(card.load_record().batches, 0u) << c.name;
    // The bootloader answers nothing more.
    host.write_batch(tile_numbers(), images(1500));
    // The rewritten batch undoes the buffer cases and this write the loader setup case, so there
    // the silence can only come from the earlier break.
    host.write(0x3044, 0x800);
    EXPECT_FALSE(host.mark(1, 50)) << c.name;
  }
}

TEST_F(LoadProtocol, ABufferUnmappedWhileAttachedIsNoLongerRead) {
  host.write_batch(tile_numbers(), images());
  // The size must equal the one SetUp passed to prepare_load().
  ASSERT_EQ(card.unmap_anonymous(host.buffer(), 1 << 20), 0);
  EXPECT_FALSE(host.mark(1));
  const std::vector<std::string> expected{
      "host buffer 0 unmapped while still attached to the card",
      "batch 0: no host buffer is attached as index 0",
  };
  EXPECT_EQ(card.diagnostics(), expected);
  // Clears the host's pointer, so its destructor does not unmap the same memory again.
  host.forget_buffer();
}

TEST(LoadProtocolRules, SentinelAndMarkOrder) {
  SimulatedC600 card;
  Host host(card);
  EXPECT_FALSE(host.mark(1));
  EXPECT_EQ(card.diagnostics().back(), "mark 1 written, but no tile runs the bootloader");
  // Takes the unanswered 1 out of the register before the card is used for a real load.
  host.write(reg::hsp_mark, 0);

  ASSERT_TRUE(host.install(signed_bootloader(), 64));
  host.prepare_load();
  host.write_batch(tile_numbers(), images());
  EXPECT_FALSE(host.mark(2));
  EXPECT_EQ(card.diagnostics().back(), "mark 2 written while the bootloader waits for mark 1");

  // A new card, since the first one's load ended with the refused mark 2.
  SimulatedC600 card2;
  Host host2(card2);
  ASSERT_TRUE(host2.install(signed_bootloader(), 64));
  host2.prepare_load();
  host2.write_batch(tile_numbers(), images());
  ASSERT_TRUE(host2.mark(1));
  // A second batch where the sentinel belongs.
  host2.write_batch(tile_numbers(), images());
  EXPECT_FALSE(host2.mark(1));
  EXPECT_EQ(card2.diagnostics().back(),
            "execute sentinel: byte 0 of the host buffer is 0x0, not 0xff");
}

struct Withheld {
  ipu_sim::MissingAck ack;
  int answered;  // marks answered before the missing one
};

// Withholds one answer per case and counts the marks answered before it: none, the batch's, or the
// batch's and the sentinel's. The card keeps no diagnostic, because the host broke no rule.
TEST(LoadProtocolRules, MissingAcknowledgementFaults) {
  const Withheld cases[] = {
      {{ipu_sim::LoadPhase::Batch, 0}, 0},
      {{ipu_sim::LoadPhase::Sentinel, 0}, 1},
      {{ipu_sim::LoadPhase::InitialSync, 0}, 2},
  };
  for (const Withheld& c : cases) {
    SimulatedC600 card;
    card.faults().missing_ack = c.ack;
    Host host(card);
    ASSERT_TRUE(host.install(signed_bootloader(), 64));
    host.prepare_load(1 << 20);
    host.write_batch(tile_numbers(), images());
    const bool batch = host.mark(1);
    host.write_sentinel();
    // The && stops at the first missing answer. Writing another mark over a pending one would
    // itself be a broken rule and leave a diagnostic.
    const bool sentinel = batch && host.mark(1);
    const bool final_mark = sentinel && host.mark(1);
    EXPECT_EQ(int{batch} + int{sentinel} + int{final_mark}, c.answered);
    EXPECT_TRUE(card.diagnostics().empty());
  }

  // Before the sentinel: the last batch is answered, then the mark shows 1
  // again.
  SimulatedC600 card;
  card.faults().missing_ack = ipu_sim::MissingAck{ipu_sim::LoadPhase::BeforeSentinel, 0};
  Host host(card);
  ASSERT_TRUE(host.install(signed_bootloader(), 64));
  host.prepare_load();
  host.write_batch(tile_numbers(), images());
  ASSERT_TRUE(host.mark(1));
  // mark() returns at the first 0 it reads, so this is the very next read.
  EXPECT_EQ(host.read(reg::hsp_mark), 1u);
}

// Tile 0 is the control and ends with status 0x20. Tile 1 hangs and stays in state 1, tile 2 stops
// in state 3 like tile 0 but with status 0x30, and the final mark is answered all the same.
TEST(LoadProtocolRules, TileFaultsAtTheStart) {
  SimulatedC600 card;
  card.faults().hanging_tile = 1;
  card.faults().trap = ipu_sim::TrapFault{2, ipu_isa::TileException::PatchedBreak1};
  Host host(card);
  ASSERT_TRUE(host.install(signed_bootloader(), 64));
  host.prepare_load();
  host.write_batch(tile_numbers(), images());
  ASSERT_TRUE(host.mark(1));
  host.write_sentinel();
  ASSERT_TRUE(host.mark(1));
  ASSERT_TRUE(host.mark(1));
  EXPECT_EQ(card.tile_run(0)->status, 0x20u);
  EXPECT_EQ(card.tile_run(1)->state, 1u);
  EXPECT_EQ(card.tile_run(2)->state, 3u);
  EXPECT_EQ(card.tile_run(2)->status, 0x30u);
  EXPECT_EQ(host.read_debug(1, 0) & 3, 1u);
}

}  // namespace
}  // namespace ipu_sim_test
