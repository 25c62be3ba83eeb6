// A reset card is a fresh card: whatever an earlier run did to it (rules
// broken, faults fired, tiles loaded and run, debug windows used), the next
// run on it gives the very trace, diagnostics and read-backs that the same
// run gives on a card made for it.

#include <sys/mman.h>

#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host.hpp"

namespace ipu_sim_test {
namespace {

using ipu_sim::SimulatedC600;

// Loads `tiles` tiles of 2000-byte images and starts them with mark 2.
void load_and_run(Host& host, std::uint32_t tiles) {
  // A bootloader of 2048 bytes makes install compute k = 2 and l = 511 & 0x3F = 63, so its
  // descriptors differ from those of the 1024-byte bootloader used elsewhere.
  EXPECT_TRUE(host.install(signed_bootloader(2048), tiles));
  host.prepare_load(1 << 22);
  for (std::uint32_t first = 0; first < tiles; first += 64) {
    // The first word carries the batch's first tile number, 0x44000000 for tiles 0 to 63 and
    // 0x44000040 for tiles 64 to 127, so memory left over from the wrong batch shows in the dumps.
    // An image of 2000 bytes takes three frames.
    host.write_batch(tile_numbers(first),
                     std::vector<std::vector<std::uint8_t>>(64, image(2000, 0x44000000 + first)));
    EXPECT_TRUE(host.mark(1));
  }
  // The sentinel fill has to follow the last answered batch, since it overwrites the whole buffer,
  // descriptors included. Its mark is 1 like a batch's; only the start that follows uses 2.
  host.write_sentinel();
  EXPECT_TRUE(host.mark(1));
  EXPECT_TRUE(host.mark(2));
}

// One complete use of a card. The Host is local to `drive`, so the device is unmapped and closed
// again by the time `drive` returns, and `name` serves only the failure message.
struct Session {
  const char* name;
  std::function<void(SimulatedC600&)> drive;
};

// Each session assigns its latencies and faults from defaults before anything else, so what it
// does depends on no setting an earlier session made. Without that, a difference between two runs
// could come from the settings instead of from the reset.
const std::vector<Session>& runs() {
  static const std::vector<Session> all{
      {"a kept configuration, 128 tiles loaded and run",
       [](SimulatedC600& card) {
         card.latencies() = ipu_sim::Latencies{};
         card.faults() = ipu_sim::Faults{};
         // The two records match the two register writes below, which are made before the load
         // begins.
         card.expect_configuration(config_image({{0x4000, 5}, {0x4100, 9}}));
         Host host(card);
         host.write(0x4000, 5);
         host.write(0x4100, 9);
         load_and_run(host, 128);
         (void)host.read_debug(3, 0);
         // This register has no record in the expected configuration, so it is written only after
         // mark 2 has been answered. Written earlier it would be a violation.
         host.write(0x4008, 1);
       }},
      {"rules broken: a leftover mark, a held batch written, an unknown access",
       [](SimulatedC600& card) {
         card.latencies() = ipu_sim::Latencies{};
         card.latencies().mark_ack_reads = 3;
         card.faults() = ipu_sim::Faults{};
         // Attached leaves the host-sync registers alone. The session then clears hsp_sync_control
         // but not hsp_mark, which is the leftover mark of its name.
         Host host(card, Host::Start::Attached);
         EXPECT_EQ(card.ioctl(host.fd(), ipu_driver::ioctl::stop_monitoring, 0), 0);
         EXPECT_EQ(host.reset_icu(), 0);
         host.write(reg::hsp_sync_control, 0);
         EXPECT_TRUE(host.install(signed_bootloader(), 64));
         host.prepare_load(1 << 20);
         host.write_batch(tile_numbers(0), std::vector<std::vector<std::uint8_t>>(64, image()));
         // The mark is written directly because Host::mark would go on to read the register and
         // could collect the answer before the buffer is changed.
         host.write(reg::hsp_mark, 1);
         // With one frame a tile, byte 8192 is 4096 + 4 * 1024, the first byte of tile 4's frame
         // header, so the frame number there turns from 0 into 0x5A.
         host.buffer()[8192] ^= 0x5A;
         EXPECT_FALSE(host.mark(1));
         // The address of a local variable lies outside the mapped window, which makes the store
         // an access the card cannot place.
         volatile std::uint32_t local = 0;
         card.store32(&local, 1);
         host.write(0x7FFFC, 0x1234);
       }},
      {"faults fired, a hanging tile and the debug interface",
       [](SimulatedC600& card) {
         card.latencies() = ipu_sim::Latencies{};
         card.latencies().tile_budget = 5000;
         card.faults() = ipu_sim::Faults{};
         // start_monitoring is made to fail with EIO. That is why this session attaches only and
         // takes the bring-up steps by hand: Host::bring_up expects the same call to succeed and
         // would fail the test.
         card.faults().call_failures.push_back(
             {ipu_sim::PlatformCall::Ioctl, EIO, ipu_driver::ioctl::start_monitoring});
         // Tile 65 is in the second batch, so it hangs only because load_and_run loads 128 tiles
         // here.
         card.faults().hanging_tile = 65;
         card.faults().state_after_trap = 2;
         card.faults().tdi_error = 4;
         Host host(card, Host::Start::Attached);
         EXPECT_EQ(card.ioctl(host.fd(), ipu_driver::ioctl::stop_monitoring, 0), 0);
         EXPECT_EQ(host.reset_icu(), 0);
         EXPECT_NE(card.ioctl(host.fd(), ipu_driver::ioctl::start_monitoring, 0), 0);
         host.write(reg::hsp_mark, 0);
         host.write(reg::hsp_sync_control, 0);
         load_and_run(host, 128);
         // The first tile of each batch and the hanging one go through the same debug accesses, so
         // both kinds of tile leave debug state behind for the reset to clear.
         for (std::uint16_t tile : {0, 64, 65}) {
           (void)host.read_debug(tile, 0);
           host.write_debug(tile, 1, 1);
           (void)host.read_debug(tile, 0);
           host.write_debug(tile, 9, 6);
           host.write_debug(tile, 4, 0);
           host.write_debug(tile, 3, 0x44000000);
           (void)host.read_debug(tile, 8);
           // Register 1, set to 1 at the start of the sequence, goes back to 0 as the last access
           // to each tile.
           host.write_debug(tile, 1, 0);
         }
       }},
  };
  return all;
}

// Replaces each address of the process's memory (the window, the host
// buffers, the host's records) by its order of first appearance: a new card
// has its window elsewhere, and nothing else may differ.
class Addresses {
 public:
  // The pattern wants at least nine hex digits, so register offsets and 32-bit values, eight
  // digits at most, stay in the text and are still compared. For example, "0x7f12a4c00000 0x4000"
  // becomes "<address 0> 0x4000".
  std::string stable(const std::string& text) {
    static const std::regex address("0x[0-9a-f]{9,}");
    std::string out;
    auto last = text.cbegin();
    for (auto it = std::sregex_iterator(text.begin(), text.end(), address);
         it != std::sregex_iterator(); ++it) {
      out.append(last, text.cbegin() + it->position());
      // The map's size is taken before the insertion, so a new address gets the next number from 0
      // and a known one keeps the number it has.
      const auto [seen, added] = numbers_.try_emplace(it->str(), numbers_.size());
      out += fmt::format("<address {}>", seen->second);
      last = text.cbegin() + it->position() + it->length();
    }
    // The text after the last match, or the whole text when nothing matched.
    out.append(last, text.cend());
    return out;
  }

 private:
  // Kept between calls, so an address has one number throughout all the lines that pass through
  // the same object.
  std::map<std::string, std::size_t> numbers_;
};

// The offset of debug register `r` of `tile`, as the card is peeked.
std::uint32_t debug_register(std::uint32_t tile, ipu_driver::TileDebugRegister r) {
  return static_cast<std::uint32_t>(reg::tile_debug(support::PhysicalTile{tile}, r));
}

// Everything a test can read back from the card after a run, as lines.
std::vector<std::string> observe(SimulatedC600& card, const Session& run) {
  // Tracing goes on before the session so that the trace begins with the opening of the device.
  card.trace().enable(true);
  run.drive(card);
  card.trace().flush();
  // One object for the trace, the diagnostics and the violations: a diagnostic that names a traced
  // address then gets that address's number. A new one for each observation starts again at 0,
  // which makes two runs comparable.
  Addresses addresses;
  std::vector<std::string> seen;
  for (const ipu_sim::Transaction& t : card.trace().transactions()) {
    seen.push_back(addresses.stable(ipu_sim::format_transaction(t)));
  }
  for (const std::string& d : card.diagnostics())
    seen.push_back("diagnostic " + addresses.stable(d));
  for (const std::string& v : card.violations()) seen.push_back("violation " + addresses.stable(v));
  const ipu_sim::Release& r = card.release();
  // The session's Host is gone by now, so these counts include its unmapping, detaching and
  // closing.
  seen.push_back(fmt::format("release {} {} {} {} {} {} {} {} {} {} {} {} {} clean {} restored {}",
                             r.opens, r.closes, r.window_maps, r.window_unmaps, r.buffer_attaches,
                             r.buffer_detaches, r.anonymous_maps, r.anonymous_unmaps, r.device_open,
                             r.window_mapped, r.attached_buffers, r.anonymous_mappings,
                             r.guard_seen, card.released_cleanly(), card.exchange_restored()));
  const ipu_sim::LoadRecord& l = card.load_record();
  seen.push_back(fmt::format("load {} {} {} {} {} {} {}", l.bootloader_tiles, l.bootloader_bytes,
                             l.batches, l.sentinel_seen, l.final_mark.value_or(0), l.tiles_loaded,
                             l.tiles_started));
  const ipu_sim::Monitoring& m = card.monitoring();
  seen.push_back(fmt::format("monitoring {} {} {} {} {}", m.monitoring, m.accumulating_errors,
                             m.reset_notified, m.secondary_id.value_or(0), m.icu_resets));
  // The card's clock is compared too, so a reset must also bring the time back to where a new card
  // starts.
  seen.push_back(
      fmt::format("requests {} now {}", fmt::join(card.ioctl_requests(), " "), card.now().count()));
  for (std::uint32_t offset :
       {reg::hsp_mark.number(), reg::hsp_sync_control.number(), reg::autoloader_control.number(),
        reg::loader_setup.number(), reg::ccsr.number(), 0x4000u, 0x4008u, 0x7FFFCu}) {
    seen.push_back(fmt::format("register {:#x} = {:#x}, written {}", offset, card.peek(offset),
                               card.write_count(offset)));
  }
  // The edges of both batches, the hanging tile 65, and tiles 128 and 1471, which no session
  // loads.
  for (std::uint32_t tile : {0u, 63u, 64u, 65u, 127u, 128u, 1471u}) {
    const auto tile_run = card.tile_run(tile);
    seen.push_back(fmt::format("tile {} debug {:#x} {:#x}", tile,
                               card.peek(debug_register(tile, reg::tdi::context_states)),
                               card.peek(debug_register(tile, reg::tdi::status))));
    // A tile without a run adds no line. If only one of the two cards ran it, the lists part at
    // this point.
    if (tile_run) {
      seen.push_back(fmt::format("tile {} ran: state {} pc {:#x} status {:#x}, {} instructions",
                                 tile, tile_run->state, tile_run->pc, tile_run->status,
                                 tile_run->instructions));
    }
    seen.push_back(fmt::format("tile {} memory {:02x}", tile, fmt::join(card.dump_tile(tile), "")));
  }
  return seen;
}

// Where two observations part, for a failure message of one line.
std::string first_difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] != b[i]) return fmt::format("line {}: '{}' against '{}'", i, a[i], b[i]);
  }
  // Reached when one list is the beginning of the other, so the lengths tell the difference.
  return fmt::format("{} lines against {}", a.size(), b.size());
}

// Takes all nine ordered pairs of the three sessions, a session followed by itself included. Each
// pair has its own two cards, so nothing carries over from one pair to the next.
TEST(Reset, AResetCardRunsAsAFreshCard) {
  for (const Session& earlier : runs()) {
    for (const Session& next : runs()) {
      SimulatedC600 fresh;
      const std::vector<std::string> on_fresh = observe(fresh, next);

      SimulatedC600 reused;
      (void)observe(reused, earlier);
      reused.reset();
      // Both checks must come before the next observe, which turns tracing on again and may record
      // violations of its own.
      EXPECT_EQ(reused.violations(), std::vector<std::string>{});
      EXPECT_EQ(reused.trace().enabled(), false);
      const std::vector<std::string> on_reset = observe(reused, next);

      // Comparing inside EXPECT_TRUE keeps the failure to one line; EXPECT_EQ would print both
      // lists with their full tile memory dumps.
      EXPECT_TRUE(on_reset == on_fresh) << "after " << earlier.name << ", then " << next.name
                                        << ": " << first_difference(on_reset, on_fresh);
    }
  }
}

}  // namespace
}  // namespace ipu_sim_test
