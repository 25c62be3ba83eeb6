// The whole load on the simulated C600: the card takes the bootloader, the
// batches, the sentinel and the final mark, runs the tiles, holds every tile
// to what the application says, and refuses a host that skips a step. The
// guard, the marks and the failures of the device side, which hold on
// every platform, are in tests/platforms/load_test.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "batch_shapes.hpp"
#include "pattern.hpp"
#include "device_fixture.hpp"
#include "ipu_driver/loader.hpp"
#include "ipu_driver/tile_exception.hpp"
#include "ipu_driver/transport.hpp"
#include "ipu_sim/hardware.hpp"
#include "ipu_sim/simulated_c600.hpp"
#include "sim_fixture.hpp"
#include "support/bytes.hpp"
#include "support/log.hpp"

namespace {

using ipu_driver::Device;
using ipu_driver::Loader;
using ipu_sim::SimulatedC600;
using ipu_sim::Transaction;
using namespace ipu_driver_sim_test;
using ipu_driver_test::config_image;
using ipu_driver_test::open_device;
using ipu_driver_test::os_message;
namespace hw = ipu_sim::hw;
namespace transport = ipu_driver::transport;

// The values the host wrote to a register, in order.
std::vector<std::uint64_t> writes_to(SimulatedC600& card, std::uint32_t offset) {
  // The card records writes while its trace is enabled, so a test has to enable it before the
  // load.
  std::vector<std::uint64_t> values;
  for (const Transaction& t : card.trace().transactions()) {
    if (t.kind == Transaction::Kind::Write && t.address == offset) values.push_back(t.value);
  }
  return values;
}

TEST(SimLoad, SixtyFourTilesLoadRunAndTrap) {
  SimulatedC600 card;
  Device device = ready_device(card);
  card.poke(hw::ccsr, 0xFFFFFFFF);
  card.trace().enable(true);
  {
    auto loader = Loader::create(device, signed_bootloader());
    ASSERT_TRUE(loader) << loader.error().display();
    auto loaded = loader->load(trapping_application(64), 0);
    ASSERT_TRUE(loaded) << loaded.error().display() << "\n"
                        << (card.diagnostics().empty() ? "" : card.diagnostics().back());
  }
  const ipu_sim::LoadRecord& record = card.load_record();
  EXPECT_EQ(record.bootloader_tiles, 64u);
  EXPECT_EQ(record.batches, 1u);
  EXPECT_TRUE(record.sentinel_seen);
  EXPECT_EQ(record.final_mark, 1u);
  EXPECT_EQ(record.tiles_loaded, 64u);
  EXPECT_EQ(record.tiles_started, 64u);
  EXPECT_EQ(writes_to(card, hw::hsp_mark), (std::vector<std::uint64_t>{1, 1, 1}));
  // The CCSR is held without bits 1 and 10, then restored twice.
  EXPECT_EQ(writes_to(card, hw::ccsr),
            (std::vector<std::uint64_t>{0xFFFFFBFD, 0xFFFFFFFF, 0xFFFFFFFF}));
  EXPECT_TRUE(card.exchange_restored());
  EXPECT_EQ(card.release().buffer_detaches, 1u);
  EXPECT_EQ(card.release().anonymous_mappings, 0u);
  EXPECT_TRUE(card.diagnostics().empty()) << card.diagnostics().front();

  EXPECT_EQ(device.tile_context_state(support::PhysicalTile{0}, 0).value(), 3u);
  const std::uint32_t status = device.read_tile_context_status(support::PhysicalTile{0}, 0).value();
  EXPECT_EQ(ipu_driver::TileException::from_status(status).architecture_name(), "TEXCPT_PBRK0");
  EXPECT_EQ(device.read_tile_program_counter(support::PhysicalTile{63}, 0).value(), 0x4C010u);
}

// 1472 tiles make 23 batches of 64, and the last one starts at tile 22 × 64 = 1408.
TEST(SimLoad, AllTilesOfTheCardWithTheBootloaderValuesOfTheFormulas) {
  SimulatedC600 card;
  Device device = ready_device(card);
  card.trace().enable(true);
  // The capture has to be in place before the load, because the batch messages are counted from it
  // afterwards.
  support::log::Capture capture(support::log::Level::Debug);
  auto loader = Loader::create(device, signed_bootloader(4096));
  ASSERT_TRUE(loader);
  auto loaded = loader->load(trapping_application(1472), 7);
  ASSERT_TRUE(loaded) << loaded.error().display();
  // Two autoloader jobs run. Each has one descriptor, and the control register takes a 0 first and
  // then one word per job: 0x10013F goes with 0x2001000, and 0xB7F3F with 0x209C004.
  EXPECT_EQ(writes_to(card, hw::autoloader_descriptor),
            (std::vector<std::uint64_t>{0x2001000, 0x209C004}));
  EXPECT_EQ(writes_to(card, hw::autoloader_control),
            (std::vector<std::uint64_t>{0, 0x10013F, 0xB7F3F}));
  EXPECT_EQ(card.load_record().batches, 23u);
  EXPECT_EQ(card.load_record().final_mark, 7u);
  EXPECT_EQ(card.load_record().tiles_started, 1472u);
  const auto batches = capture.with_message("submitting application tile batch");
  ASSERT_EQ(batches.size(), 23u);
  EXPECT_EQ(*batches.back().field("first_tile"), "1408");
  // A full batch carries 4096 bytes plus 17 KiB for each of its 64 tiles, 1118208 bytes in all.
  EXPECT_EQ(*batches.back().field("transport_bytes"), std::to_string(4096 + 64 * 17 * 1024));
}

// Images that differ in size and content from tile to tile and batch to
// batch: large ones in the first batch, small ones in the second (whose zero
// extension would show whatever an earlier batch left in the buffer), medium
// ones in the third; a zero-filled tail on every third tile and a second
// segment after a gap on every fourth. Each image starts with a halt, so the
// tiles stop before they touch their memory.
ipu_package::Application varied_application() {
  ipu_package::Application app;
  for (std::uint32_t t = 0; t < 192; ++t) {
    const std::uint32_t batch = t / 64;
    const std::uint32_t j = t % 64;
    // Sizes run from 20000 to 26111 bytes in the first batch, from 40 to 859 in the second and
    // from 3000 to 16293 in the third.
    const std::uint32_t bytes = batch == 0   ? 20000 + 97 * j
                                : batch == 1 ? 40 + 13 * j
                                             : 3000 + 211 * j;
    ipu_package::Segment code;
    code.address = transport::image_address;
    code.data.resize(bytes);
    for (std::uint32_t i = 0; i < bytes; ++i) {
      // i * 7 alone repeats after 256 bytes, so i >> 8 shifts the pattern from one block of 256 to
      // the next. Data that lands a block too early or too late then differs, as does data of
      // another tile.
      code.data[i] = static_cast<std::uint8_t>(t * 131 + i * 7 + batch * 29 + (i >> 8));
    }
    // Written after the pattern, over its first four bytes; the shortest image has 40, so there is
    // room.
    support::store_le32(code.data.data(), 0x45000000);  // halt
    // Memory beyond the data has to read as zeros on the tile; here that is 500 bytes on every
    // third tile.
    code.memory_size = bytes + (t % 3 == 0 ? 500 : 0);
    code.flags = 5;
    ipu_package::TileImage tile;
    tile.physical_tile = ipu_package::PhysicalTile{t};
    tile.entry_point = transport::image_address;
    tile.diagnostic_address = 0x58000;
    tile.segments.push_back(std::move(code));
    if (t % 4 == 1) {
      ipu_package::Segment data;
      // The segment starts at least 1000 bytes past the end of the first one's memory, so rounding
      // down to a multiple of four cannot make them overlap. Tile 1 has 20097 bytes and no tail:
      // 20097 + 1000 + 4 = 21101, which becomes 21100 when the image address is a multiple of
      // four.
      data.address = (transport::image_address + tile.segments[0].memory_size + 1000 + 4 * t) & ~3u;
      data.data = ipu_driver_test::pattern(700 + t, static_cast<std::uint8_t>(~t));
      data.memory_size = static_cast<std::uint32_t>(data.data.size());
      data.flags = 6;
      tile.segments.push_back(std::move(data));
    }
    app.tiles.push_back(std::move(tile));
  }
  return app;
}

// Loads `app` on a fresh card and checks that every tile holds its image,
// zero beyond it up to the end of its last frame, and halted at its entry.
void expect_tiles_hold(const ipu_package::Application& app) {
  SimulatedC600 card;
  Device device = ready_device(card);
  auto loaded = Loader::create(device, signed_bootloader())->load(app, 0);
  ASSERT_TRUE(loaded) << loaded.error().display() << "\n"
                      << (card.diagnostics().empty() ? "" : card.diagnostics().front());
  EXPECT_EQ(card.violations(), std::vector<std::string>{});
  for (const ipu_package::TileImage& tile : app.tiles) {
    const std::uint32_t t = tile.physical_tile.number();
    std::vector<std::uint8_t> expected = app.tile_image(tile.physical_tile).value();
    // The loader sends whole frames of an image extended to its minimum
    // length; the rest of them reaches the tile as zeros.
    const std::size_t frames = (std::max(expected.size(), transport::min_image_bytes) +
                                transport::frame_payload_bytes - 1) /
                               transport::frame_payload_bytes;
    expected.resize(frames * transport::frame_payload_bytes, 0);
    const std::vector<std::uint8_t> held = card.read_tile_memory(
        t, hw::transport::image_address, static_cast<std::uint32_t>(expected.size()));
    ASSERT_EQ(held.size(), expected.size()) << "tile " << t;
    const auto [want, got] = std::mismatch(expected.begin(), expected.end(), held.begin());
    EXPECT_TRUE(want == expected.end())
        << "tile " << t << " byte " << (want - expected.begin()) << " of its image holds "
        << int{*got} << ", the application says " << int{*want};
    EXPECT_EQ(card.dump_tile(t).size(), 16 + expected.size()) << "tile " << t;
    ASSERT_TRUE(card.tile_run(t)) << "tile " << t;
    EXPECT_EQ(card.tile_run(t)->state, 2u) << "tile " << t << " halted at its entry";
  }
}

TEST(SimLoad, EveryTileHoldsWhatTheApplicationSays) { expect_tiles_hold(varied_application()); }

// Batches of one shape, each but a few changing one tile's: what a batch
// left that the next one does not set again would reach that tile.
TEST(SimLoad, EveryTileHoldsItsImageWhenABatchChangesOneTilesShape) {
  expect_tiles_hold(ipu_driver_test::reshaped_batches_application());
}

// The driver's own steps, each left out or run out of order: the card
// refuses the load as a real one would, and says which rule was broken.
TEST(SimLoad, AHostThatSkipsABringUpStepLoadsNothing) {
  struct Case {
    const char* name;
    std::function<void(SimulatedC600&, const Device&)> bring_up;
    const char* error;
    const char* violation;
  };
  const Case cases[] = {
      {"no initialisation",
       [](SimulatedC600&, const Device& d) { ASSERT_TRUE(d.clear_host_sync_marks()); },
       "device timeout: hardware autoloader",
       "autoloader job 1 (descriptor 0x2001000, control 0x10013f): the ICU was never reset"},
      {"no replay", [](SimulatedC600&, const Device& d) { ASSERT_TRUE(d.initialize()); },
       "device timeout: bootloader batch 0: device timeout: HSP register 0x302c: expected 0, "
       "observed 1",
       "the bootloader started with 0x17 left in host-sync register 0x302c: the host never "
       "cleared it"},
      {"another configuration than the card's",
       [](SimulatedC600& card, const Device& d) {
         card.expect_configuration(config_image({{0x4000, 0x3F}}));
         ASSERT_TRUE(d.initialize());
         ASSERT_TRUE(d.replay_configuration(config_image({{0x4000, 0x3E}})));
       },
       "device timeout: hardware autoloader",
       "register 0x4000 holds 0x3e at the first autoloader job, not 0x3f of the captured "
       "configuration"},
      {"a register outside the configuration",
       [](SimulatedC600& card, const Device& d) {
         card.expect_configuration(config_image({}));
         ASSERT_TRUE(d.initialize());
         ASSERT_TRUE(d.replay_configuration(config_image({})));
         ASSERT_TRUE(d.write_config(ipu_driver::RegisterOffset{0x4000}, 1));
       },
       "device timeout: application initial sync: device timeout: HSP register 0x302c: expected "
       "0, observed 1",
       "register 0x4000 written with 0x1 before the application's initial synchronisation (no "
       "record of the captured configuration sets it)"},
  };
  for (const Case& c : cases) {
    SimulatedC600 card;
    {
      Device device = open_device(card);
      c.bring_up(card, device);
      auto loaded = Loader::create(device, signed_bootloader())->load(trapping_application(64), 0);
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_EQ(loaded.error().display(), c.error) << c.name;
    }
    ASSERT_FALSE(card.violations().empty()) << c.name;
    EXPECT_EQ(card.violations().front(), c.violation) << c.name;
    EXPECT_TRUE(card.released_cleanly()) << c.name;
  }

  // The ICU reset through the driver's own mailbox, with monitoring still on.
  SimulatedC600 card;
  Device device = open_device(card);
  auto answer = device.mailbox(ipu_driver::icu_reset_request);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().display(), "ICU mailbox transaction: " + os_message(EBUSY));
  EXPECT_EQ(
      card.violations(),
      std::vector<std::string>{"ICU reset requested while the kernel driver was still monitoring"});
}

}  // namespace
