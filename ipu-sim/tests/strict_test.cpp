// The rules of the card that a broken host meets: each refused as a real
// card fails (a request refused, an autoloader that stays busy, a mark never
// answered, a corrupt load) and recorded as a violation of the host.

#include <sys/mman.h>

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host.hpp"

namespace ipu_sim_test {
namespace {

using ipu_sim::SimulatedC600;

// The load up to the final mark, on a brought-up host; false at the first
// mark the device does not answer.
bool load_to_final_mark(Host& host, std::uint32_t tiles = 64) {
  // `tiles` should be a multiple of 64, because each pass of the loop writes a full batch. With
  // images of 992 bytes a tile takes one frame, so a batch fills 4096 + 64 * 1024 = 69632 bytes of
  // the buffer.
  if (!host.install(signed_bootloader(), tiles)) return false;
  host.prepare_load(1 << 22);
  for (std::uint32_t first = 0; first < tiles; first += 64) {
    host.write_batch(tile_numbers(first), images());
    if (!host.mark(1)) return false;
  }
  // What is left to the caller is the next mark, the application's initial synchronisation.
  // Several tests break a rule exactly between the two.
  host.write_sentinel();
  return host.mark(1);
}

// Attached neither resets nor clears anything, so the reads find the power-up values. The same
// values return in the messages below: 0x17 in register 0x302c, 0x1 in 0x3030 and 0xb7e3f in the
// autoloader control. Reading them breaks no rule.
TEST(Strict, PowerUpLeavesTheLastSessionsValues) {
  SimulatedC600 card;
  Host host(card, Host::Start::Attached);
  EXPECT_EQ(host.read(reg::hsp_mark), 0x17u);
  EXPECT_EQ(host.read(reg::hsp_sync_control), 0x1u);
  EXPECT_EQ(host.read(reg::autoloader_control), 0xB7E3Fu);
  EXPECT_EQ(card.violations(), std::vector<std::string>{});
}

// `violation` is compared as a prefix and only with the first message. A broken host may therefore
// cause further violations, when it closes for instance, without disturbing its row.
struct Rule {
  const char* name;
  // Breaks the rule on a fresh card; returns whether the host got what it
  // asked for.
  std::function<bool(SimulatedC600&)> breaks;
  // The first violation the card records.
  const char* violation;
};

TEST(Strict, EachBrokenRuleIsRefusedAndRecorded) {
  const Rule rules[] = {
      {"ICU reset while the kernel driver monitors",
       [](SimulatedC600& card) {
         // Attached skips stop_monitoring, so the kernel driver still monitors when the reset is
         // requested.
         Host host(card, Host::Start::Attached);
         // The result is kept so that errno can be checked at once, before the Host's destructor
         // makes further calls that could change it.
         const int result = host.reset_icu();
         EXPECT_EQ(errno, EBUSY);
         return result == 0;
       },
       "ICU reset requested while the kernel driver was still monitoring"},
      {"autoloader before the ICU reset",
       [](SimulatedC600& card) {
         // Both host-sync registers are cleared by hand, which leaves the ICU reset as the one
         // bring-up step the autoloader can miss.
         Host host(card, Host::Start::Attached);
         host.write(reg::hsp_mark, 0);
         host.write(reg::hsp_sync_control, 0);
         return host.install(signed_bootloader(), 64);
       },
       "autoloader job 1 (descriptor 0x2000400, control 0x10013f): the ICU was never reset"},
      {"autoloader never reset",
       [](SimulatedC600& card) {
         Host host(card);
         // The loop below feeds the 1024 bytes as Host::install does, but without its first write
         // of 0 to the control register. That write is the reset this rule is about, so install
         // itself cannot be used.
         const std::vector<std::uint8_t> bootloader = signed_bootloader(1024);
         for (std::uint32_t i = 0; i < 256; ++i) {
           host.write(reg::autoloader_data, support::load_le32(bootloader.data() + 4 * i));
           if (i % 32 == 31) (void)host.read(reg::autoloader_control);
         }
         // These are the values install computes for 1024 bytes: k = 1 gives 0x2000000 | 1024 =
         // 0x2000400, and l = 255 & 0x3F = 0x3F gives 0x100100 | 0x3F = 0x10013F.
         host.write(reg::autoloader_descriptor, 0x2000400);
         host.write(reg::autoloader_control, 0x10013F);
         // The refused job leaves the busy bit set, so a hundred reads go by and idle returns
         // false.
         return host.idle();
       },
       "autoloader job 1 (descriptor 0x2000400, control 0x10013f): the control register was "
       "never reset since power-up, when it held 0xb7e3f"},
      {"leftover mark",
       [](SimulatedC600& card) {
         Host host(card, Host::Start::Attached);
         // Monitoring has to stop first, or the ICU reset would be refused and its violation would
         // come first. The remaining bring-up is left out because it would clear the mark.
         EXPECT_EQ(card.ioctl(host.fd(), ipu_driver::ioctl::stop_monitoring, 0), 0);
         EXPECT_EQ(host.reset_icu(), 0);
         return load_to_final_mark(host);
       },
       "the bootloader started with 0x17 left in host-sync register 0x302c: the host never "
       "cleared it"},
      {"leftover second host-sync value",
       [](SimulatedC600& card) {
         Host host(card, Host::Start::Attached);
         EXPECT_EQ(card.ioctl(host.fd(), ipu_driver::ioctl::stop_monitoring, 0), 0);
         EXPECT_EQ(host.reset_icu(), 0);
         // With the mark cleared, the value in hsp_sync_control is the only one left over, so the
         // card names register 0x3030 and not 0x302c.
         host.write(reg::hsp_mark, 0);
         return load_to_final_mark(host);
       },
       "the bootloader started with 0x1 left in host-sync register 0x3030: the host never "
       "cleared it"},
      {"tiles out of order within a batch",
       [](SimulatedC600& card) {
         Host host(card);
         EXPECT_TRUE(host.install(signed_bootloader(), 64));
         host.prepare_load(1 << 20);
         std::vector<std::uint32_t> tiles = tile_numbers();
         // The batch now runs 0, 1, 2, 4, 3, 5 and so on. Descriptor 3 names tile 4 and is still
         // ascending; descriptor 4 names tile 3 and is the first to break the order.
         std::swap(tiles[3], tiles[4]);
         host.write_batch(tiles, images());
         return host.mark(1);
       },
       "batch 0: descriptor 4 names tile 3 after tile 4: the bootloader takes tiles in ascending "
       "order"},
      {"batches out of order",
       [](SimulatedC600& card) {
         Host host(card);
         EXPECT_TRUE(host.install(signed_bootloader(), 128));
         host.prepare_load(1 << 20);
         // Tiles 64 to 127 ascend within themselves, so this batch is answered. The order also
         // holds from batch to batch, so the next one fails at its descriptor 0, tile 0 after tile
         // 127.
         host.write_batch(tile_numbers(64), images());
         EXPECT_TRUE(host.mark(1));
         host.write_batch(tile_numbers(0), images());
         return host.mark(1);
       },
       "batch 1: descriptor 0 names tile 0 after tile 127: the bootloader takes tiles in "
       "ascending order"},
      {"exchange buffers restored before the initial synchronisation",
       [](SimulatedC600& card) {
         Host host(card);
         EXPECT_TRUE(load_to_final_mark(host));
         // 0x1B804 is exchange buffer 8, the first of the upper eight. One restored buffer is
         // enough to leave the synchronisation mark unanswered.
         host.write(0x1B804, 0x20820A);
         return host.mark(1);
       },
       "exchange buffer 8 holds 0x20820a, not 0x7fffffa of the loading configuration"},
      {"restored after the final mark, before its answer",
       [](SimulatedC600& card) {
         Host host(card);
         EXPECT_TRUE(load_to_final_mark(host));
         // Host::mark would wait for the answer. The plain write leaves the final mark pending, so
         // that the restoring below falls between the mark and its answer.
         host.write(reg::hsp_mark, 1);
         for (std::uint32_t i = 8; i < 16; ++i) host.write(0x1B804 + 0x400 * (i - 8), 0x20820A);
         host.write(reg::ccsr, 0x603);
         // The same ten reads Host::mark would allow, so a false result means the device did not
         // answer.
         for (int i = 0; i < 10; ++i) {
           if (host.read(reg::hsp_mark) == 0) return true;
         }
         return false;
       },
       "exchange buffer 8 holds 0x20820a, not 0x7fffffa of the loading configuration"},
      {"configuration write during the load",
       [](SimulatedC600& card) {
         Host host(card);
         EXPECT_TRUE(load_to_final_mark(host));
         // The load is complete but the application has not synchronised yet, so this still counts
         // as a write during the load.
         host.write(0x4000, 1);
         return host.mark(1);
       },
       "register 0x4000 written with 0x1 before the application's initial synchronisation (the "
       "load has begun)"},
      {"captured configuration not in place",
       [](SimulatedC600& card) {
         // Of the three records, 0x4000 is written and 0x4004 is not. 0x302C is the mark register,
         // which bring-up has set to 0 and not to the recorded 1, yet the violation names 0x4004:
         // a record of that register is not held against the host.
         card.expect_configuration(config_image({{0x4000, 5}, {0x302C, 1}, {0x4004, 6}}));
         Host host(card);
         host.write(0x4000, 5);
         return host.install(signed_bootloader(), 64);
       },
       "register 0x4004 holds 0x0 at the first autoloader job, not 0x6 of the captured "
       "configuration"},
      {"a register the captured configuration does not set",
       [](SimulatedC600& card) {
         card.expect_configuration(config_image({{0x4000, 5}}));
         Host host(card);
         host.write(0x4000, 5);
         // This write comes before the load, unlike the one in the rule above. It is a violation
         // because the expected configuration has no record for 0x4008.
         host.write(0x4008, 1);
         return load_to_final_mark(host) && host.mark(1);
       },
       "register 0x4008 written with 0x1 before the application's initial synchronisation (no "
       "record of the captured configuration sets it)"},
      {"buffer written while the device holds the batch",
       [](SimulatedC600& card) {
         Host host(card);
         EXPECT_TRUE(host.install(signed_bootloader(), 64));
         host.prepare_load(1 << 20);
         host.write_batch(tile_numbers(), images());
         // Written without a read, so the device holds the batch while the buffer changes. Offset
         // 4096 + 16 + 100 = 4212 is payload byte 100 of tile 0's first frame: 100 * 7 = 700,
         // which is 0xBC in a byte, and its complement is 0x43.
         host.write(reg::hsp_mark, 1);
         // The next batch's work begun before the answer.
         host.buffer()[4096 + 16 + 100] ^= 0xFF;
         for (int i = 0; i < 10; ++i) {
           if (host.read(reg::hsp_mark) == 0) break;
         }
         // What the tile got is what the buffer held at the answer.
         EXPECT_EQ(card.read_tile_memory(0, 0x4C010 + 100, 1)[0],
                   static_cast<std::uint8_t>(image()[100] ^ 0xFF));
         // The card does answer this batch, so the outcome shows no refusal. The fixed false
         // passes the common check and leaves the verdict to the recorded violation, as in the
         // other rows that end this way.
         return false;
       },
       "batch 0: byte 4212 of the host buffer changed from 0xbc to 0x43 while the device held the "
       "batch"},
      {"buffer unmapped while attached",
       [](SimulatedC600& card) {
         Host host(card);
         host.prepare_load(1 << 20);
         // prepare_load has attached the buffer, so unmapping it before a detach is the broken
         // order.
         EXPECT_EQ(card.unmap_anonymous(host.buffer(), 1 << 20), 0);
         // Detaches the buffer late and clears the Host's pointer; otherwise the destructor would
         // detach and unmap it a second time.
         host.forget_buffer();
         return false;
       },
       "host buffer 0 unmapped while still attached to the card"},
      {"device closed with a buffer attached",
       [](SimulatedC600& card) {
         // Declared outside the block because the mapping has to outlive the Host and is unmapped
         // only after the device is closed.
         void* buffer = nullptr;
         {
           Host host(card);
           buffer = card.map_anonymous(1 << 20, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE);
           // The Host knows nothing of a buffer attached past prepare_load, so its destructor
           // closes the device without detaching it.
           ipu_driver::AttachBufferData data{3, 1 << 20, reinterpret_cast<std::uintptr_t>(buffer)};
           EXPECT_EQ(card.ioctl(host.fd(), ipu_driver::ioctl::attach_host_buffer,
                                reinterpret_cast<std::uintptr_t>(&data)),
                     0);
         }
         // Unmapped before the close, the buffer would be reported as unmapped while attached, and
         // that message would come first.
         EXPECT_EQ(card.unmap_anonymous(buffer, 1 << 20), 0);
         return false;
       },
       "device closed with 1 host buffer(s) still attached"},
      {"an access the card does not know",
       [](SimulatedC600& card) {
         Host host(card);
         // A variable outside the mapped window, so the store matches no register.
         volatile std::uint32_t local = 0;
         card.store32(&local, 1);
         return false;
       },
       "unexpected access"},
  };
  // A new card for each rule, since a violation from an earlier row would otherwise stand first in
  // the list. The Host inside `breaks` is already destroyed when the checks run.
  for (const Rule& rule : rules) {
    SimulatedC600 card;
    EXPECT_FALSE(rule.breaks(card)) << rule.name;
    // An ASSERT, because the next check reads element 0 of the list.
    ASSERT_FALSE(card.violations().empty()) << rule.name;
    EXPECT_TRUE(card.violations()[0].starts_with(rule.violation))
        << rule.name << ": " << card.violations()[0];
  }
}

// Hands the card a batch of 64 tiles whose images are `image_bytes` long
// (the test image, then zeros), flips the bytes at `offsets` of the host
// buffer while the device holds it, and returns the card's first violation
// (empty when it has none).
std::string first_violation_changing_held_batch(std::size_t image_bytes,
                                                const std::vector<std::size_t>& offsets) {
  // `image_bytes` must be at least the 992 bytes of the test image copied to the front. Everything
  // after them stays zero, which gives the frames after a tile's first an all-zero payload.
  std::vector<std::uint8_t> mostly_zero(image_bytes, 0);
  const std::vector<std::uint8_t> code = image();
  std::copy(code.begin(), code.end(), mostly_zero.begin());
  SimulatedC600 card;
  {
    Host host(card);
    // This text equals none of the expected messages, so a failed install shows up as a readable
    // mismatch in the calling test.
    if (!host.install(signed_bootloader(), 64)) return "the bootloader was not installed";
    // One MiB must hold the whole batch. Images of 4000 bytes take 4096 + 64 * 5 * 1024 = 331776
    // bytes, and images of 9000 bytes take 659456.
    host.prepare_load(1 << 20);
    host.write_batch(tile_numbers(), std::vector<std::vector<std::uint8_t>>(64, mostly_zero));
    // No read may come between this write and the flips, since a read could bring the answer and
    // end the time the device holds the batch.
    host.write(reg::hsp_mark, 1);
    for (const std::size_t offset : offsets) host.buffer()[offset] ^= 0xFF;
    for (int i = 0; i < 10; ++i) (void)host.read(reg::hsp_mark);
  }
  // Read after the Host has closed the device. The message is returned as a copy because the card
  // dies with this function.
  return card.violations().empty() ? std::string() : card.violations()[0];
}

// Wherever the host writes a batch the device holds, the card names the
// first byte it changed and what the byte held: the descriptors, the zero
// rest of the descriptor area, a frame header, zero payload, a frame tail,
// the batch's last byte.
TEST(Strict, EachByteChangedUnderAHeldBatchIsNamed) {
  struct Case {
    std::size_t offset;
    const char* violation;
  };
  // Byte 1 belongs to the first descriptor's offset 4096, stored as 00 10 00 00. The 64
  // descriptors end at byte 512, so byte 1000 is zero fill. 6144 starts tile 0's frame number 2,
  // and 500 bytes further lies zero payload. A frame's tail is 0xFF from byte 1008 on, which
  // covers 8178 and the last byte, 331775.
  const Case cases[] = {
      {1, "batch 0: byte 1 of the host buffer changed from 0x10 to 0xef"},
      {1000, "batch 0: byte 1000 of the host buffer changed from 0x0 to 0xff"},
      {4096 + 2 * 1024, "batch 0: byte 6144 of the host buffer changed from 0x2 to 0xfd"},
      {4096 + 2 * 1024 + 500, "batch 0: byte 6644 of the host buffer changed from 0x0 to 0xff"},
      {4096 + 3 * 1024 + 1010, "batch 0: byte 8178 of the host buffer changed from 0xff to 0x0"},
      {4096 + 64 * 5 * 1024 - 1,
       "batch 0: byte 331775 of the host buffer changed from 0xff to 0x0"},
  };
  // Five frames a tile, the last four of zero payload.
  for (const Case& c : cases) {
    // The helper flips all eight bits, so each expected new value is the complement of the old
    // one.
    EXPECT_EQ(first_violation_changing_held_batch(4000, {c.offset}),
              std::string(c.violation) + " while the device held the batch")
        << c.offset;
  }
}

// A batch of several hundred kilobytes: the card still names the lowest byte
// the host changed, wherever it lies and whatever changed after it.
TEST(Strict, TheLowestByteChangedUnderALargeHeldBatchIsNamed) {
  struct Case {
    std::vector<std::size_t> offsets;
    const char* violation;
  };
  // The offsets are flipped in the order given, and the lowest is never first where there are
  // several, so naming the first change made would fail. 107506 is 4096 + 100 * 1024 + 1010, in
  // the tail of the first frame of tile 10; the other two lie in zero payload.
  const Case cases[] = {
      {{600000}, "batch 0: byte 600000 of the host buffer changed from 0x0 to 0xff"},
      {{600000, 300000}, "batch 0: byte 300000 of the host buffer changed from 0x0 to 0xff"},
      {{300000, 600000, 4096 + 100 * 1024 + 1010},
       "batch 0: byte 107506 of the host buffer changed from 0xff to 0x0"},
  };
  // Ten frames a tile: 659456 bytes in the batch.
  for (const Case& c : cases) {
    EXPECT_EQ(first_violation_changing_held_batch(9000, c.offsets),
              std::string(c.violation) + " while the device held the batch");
  }
}

TEST(Strict, AKeptRuleLoadsWithoutViolations) {
  SimulatedC600 card;
  // The record for 0x302C asks for 1 although bring-up writes 0 there, and the load must still
  // pass without a violation.
  card.expect_configuration(config_image({{0x4000, 5}, {0x302C, 1}}));
  {
    Host host(card);
    host.write(0x4000, 5);
    // 128 tiles make two batches, so the ascending order from one batch to the next is covered as
    // well.
    ASSERT_TRUE(load_to_final_mark(host, 128));
    ASSERT_TRUE(host.mark(2));
    // The application's own writes come after its initial synchronisation.
    host.write(0x4008, 1);
  }
  // Checked after the block so that the Host's destructor has restored the exchange buffers and
  // closed the device; a violation found at the close would count too.
  EXPECT_EQ(card.load_record().tiles_started, 128u);
  EXPECT_EQ(card.violations(), std::vector<std::string>{});
}

TEST(Strict, ReleaseStepsAfterAnInjectedFaultAreNoViolations) {
  SimulatedC600 card;
  // The destructor ignores the failing detach and goes on to unmap and close, which gives exactly
  // the two messages expected below, in that order.
  card.faults().call_failures.push_back(
      {ipu_sim::PlatformCall::Ioctl, EINVAL, ipu_driver::ioctl::detach_host_buffer});
  {
    Host host(card);
    host.prepare_load(1 << 20);
  }
  const std::vector<std::string> seen{
      "host buffer 0 unmapped while still attached to the card",
      "device closed with 1 host buffer(s) still attached",
  };
  // The card still reports what happened, but as diagnostics alone: the host took every release
  // step, and only the injected failure kept the buffer attached.
  EXPECT_EQ(card.diagnostics(), seen);
  EXPECT_EQ(card.violations(), std::vector<std::string>{});
}

}  // namespace
}  // namespace ipu_sim_test

namespace ipu_sim_test {
namespace {

// What a host leaves on the card for the next user to trip over: each
// broken host below does the whole bring-up and load but one step (or does
// one step out of order), and the card names what it was left with when the
// file that held its lock is closed.
TEST(Strict, WhatTheHostLeftIsNamedAtClose) {
  // Unlike the prefixes of the rules above, `violations` is the card's complete list in order, so
  // a host that breaks one thing must do everything else correctly.
  struct Case {
    const char* name;
    std::function<void(SimulatedC600&)> host;
    std::vector<std::string> violations;
  };
  namespace io = ipu_driver::ioctl;
  // Wraps a step to run after a complete load. The Host is destroyed when the inner lambda
  // returns, so the step comes just before the destructor's own restoring and closing. `then` is
  // captured by copy because the returned lambda outlives this call.
  const auto loaded = [](std::function<void(Host&)> then) {
    return [then](SimulatedC600& card) {
      Host host(card);
      ASSERT_TRUE(load_to_final_mark(host));
      then(host);
    };
  };
  // Eight messages, one for each of the exchange buffers 8 to 15 in ascending order.
  std::vector<std::string> secondary_left;
  for (std::uint32_t i = 8; i < 16; ++i) {
    secondary_left.push_back(fmt::format(
        "device closed with exchange buffer {} at 0x7fffffa, not its operational 0x20820a", i));
  }
  const std::vector<Case> cases{
      {"a kept host", loaded([](Host&) {}), {}},
      {"exchange buffers 8 to 15 not restored", loaded([](Host& host) {
         // The full restore comes first so that the CCSR is back at its saved value; then only the
         // upper eight buffers return to 0x7FFFFFA. keep_loading_configuration must come last,
         // because it drops the saved CCSR and so stops the destructor from restoring everything
         // again.
         host.restore_exchange();
         for (std::uint32_t i = 8; i < 16; ++i) host.write(0x1B804 + 0x400 * (i - 8), 0x7FFFFFA);
         host.keep_loading_configuration();
       }),
       secondary_left},
      {"the CCSR left in the loading configuration",
       [](SimulatedC600& card) {
         // Set before the load so that prepare_load saves all ones as the value to return to. The
         // 0xFFFFFBFD written later differs from it in bits 1 and 10.
         card.poke(reg::ccsr.number(), 0xFFFFFFFF);
         Host host(card);
         ASSERT_TRUE(load_to_final_mark(host));
         // Brings the exchange buffers to their operational values, which leaves the CCSR as the
         // only thing to report.
         host.restore_exchange();
         host.write(reg::ccsr, 0xFFFFFBFD);
         host.keep_loading_configuration();
       },
       {"device closed with the CCSR at 0xfffffbfd, not the 0xffffffff it held before the "
        "loading configuration"}},
      {"a stop request left in place",
       loaded([](Host& host) { host.write_debug(5, reg::tdi::stop_mask, 0x1); }),
       {"device closed with tile 5 context 0 left stopped by the host"}},
      {"a context let go without its release",
       loaded([](Host& host) {
         // Each context has its own bit in the stop mask: 0x1 in the case above stops context 0,
         // and 0x2 here stops context 1.
         host.write_debug(5, reg::tdi::stop_mask, 0x2);
         (void)host.read_debug(5, reg::tdi::context_states);
         // Clearing the mask withdraws the stop request, so the context is not reported as left
         // stopped but as let go without its release.
         host.write_debug(5, reg::tdi::stop_mask, 0);
       }),
       {"device closed with tile 5 context 1 let go without its release written"}},
      {"monitoring never resumed",
       [](SimulatedC600& card) {
         // No load has taken place in this case and the ones that follow with Attached, so the
         // destructor has no exchange buffers to restore and only unmaps and closes.
         Host host(card, Host::Start::Attached);
         EXPECT_EQ(card.ioctl(host.fd(), io::stop_monitoring, 0), 0);
         EXPECT_EQ(host.reset_icu(), 0);
       },
       {"device closed with the kernel driver's monitoring stopped"}},
      {"errors accumulated before monitoring resumed",
       [](SimulatedC600& card) {
         Host host(card, Host::Start::Attached);
         EXPECT_EQ(card.ioctl(host.fd(), io::stop_monitoring, 0), 0);
         EXPECT_EQ(host.reset_icu(), 0);
         // Swapped with start_monitoring. The later steps complete the bring-up, so the early call
         // is the single violation and the close adds none.
         EXPECT_EQ(card.ioctl(host.fd(), io::accumulate_errors, 0), 0);
         EXPECT_EQ(card.ioctl(host.fd(), io::start_monitoring, 0), 0);
         EXPECT_EQ(card.ioctl(host.fd(), io::notify_reset, 0), 0);
       },
       {"errors accumulated while the kernel driver's monitoring was stopped"}},
      {"no errors accumulated",
       [](SimulatedC600& card) {
         Host host(card, Host::Start::Attached);
         EXPECT_EQ(card.ioctl(host.fd(), io::stop_monitoring, 0), 0);
         EXPECT_EQ(host.reset_icu(), 0);
         EXPECT_EQ(card.ioctl(host.fd(), io::start_monitoring, 0), 0);
         // Leaving out accumulate_errors is reported twice, first by this notification, which
         // comes too early without it, and then at the close.
         EXPECT_EQ(card.ioctl(host.fd(), io::notify_reset, 0), 0);
       },
       {"reset notified before monitoring resumed with error accumulation",
        "device closed with monitoring resumed after the ICU reset but no errors accumulated"}},
      {"the reset never notified",
       [](SimulatedC600& card) {
         // Everything up to the error accumulation is done in order, so only the missing
         // notification remains for the close to report.
         Host host(card, Host::Start::Attached);
         EXPECT_EQ(card.ioctl(host.fd(), io::stop_monitoring, 0), 0);
         EXPECT_EQ(host.reset_icu(), 0);
         EXPECT_EQ(card.ioctl(host.fd(), io::start_monitoring, 0), 0);
         EXPECT_EQ(card.ioctl(host.fd(), io::accumulate_errors, 0), 0);
       },
       {"device closed without the ICU reset notified to the kernel driver"}},
      {"a reset notified that never happened",
       [](SimulatedC600& card) {
         Host host(card, Host::Start::Attached);
         // The driver is told of a reset although no request went through the ICU mailbox in this
         // session.
         EXPECT_EQ(card.ioctl(host.fd(), io::notify_reset, 0), 0);
       },
       {"reset notified to the kernel driver before any ICU reset"}},
      {"a buffer attached with half its length",
       [](SimulatedC600& card) {
         Host host(card);
         void* buffer = card.map_anonymous(1 << 20, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE);
         ASSERT_NE(buffer, MAP_FAILED);
         // The length says 1 << 19 = 524288 bytes, while the mapping has 1 << 20 = 1048576. The
         // buffer is afterwards detached and unmapped in the right order, so the short length is
         // the only violation.
         ipu_driver::AttachBufferData data{0, 1 << 19, reinterpret_cast<std::uintptr_t>(buffer)};
         EXPECT_EQ(
             card.ioctl(host.fd(), io::attach_host_buffer, reinterpret_cast<std::uintptr_t>(&data)),
             0);
         EXPECT_EQ(card.ioctl(host.fd(), io::detach_host_buffer, 0), 0);
         EXPECT_EQ(card.unmap_anonymous(buffer, 1 << 20), 0);
       },
       {"host buffer 0 attached with 524288 bytes of its 1048576-byte mapping"}},
  };
  for (const Case& c : cases) {
    // A new card for each case. `c.host` returns only after its Host is destroyed, so the
    // violations found at the close are already in the list.
    SimulatedC600 card;
    c.host(card);
    EXPECT_EQ(card.violations(), c.violations) << c.name;
  }
}

}  // namespace
}  // namespace ipu_sim_test
