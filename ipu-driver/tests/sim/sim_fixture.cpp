/*
 * Builds what a simulated load starts from: a device that has been initialised and then had an
 * empty configuration replayed, a bootloader ELF with one segment, and an application with one
 * segment per tile. A test passes the card to the first and hands the other two to the loader. The
 * byte counts are the caller's, and the contents are the same on each call.
 */
#include "sim_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "device_fixture.hpp"
#include "ipu_driver/transport.hpp"
#include "ipu_elf_test/object_builder.hpp"
#include "ipu_sdk/bootloader.hpp"
#include "pattern.hpp"
#include "support/bytes.hpp"

namespace ipu_driver_sim_test {

ipu_driver::Device ready_device(ipu_sim::SimulatedC600& card) {
  ipu_driver::Device device = ipu_driver_test::open_device(card, ipu_sim::device_path);
  // ADD_FAILURE records the failure without returning, since the ASSERT macros do not compile in a
  // function that returns a value; the caller still gets the device.
  if (auto r = device.initialize(); !r) ADD_FAILURE() << r.error().display();
  if (auto r = device.replay_configuration(ipu_driver_test::config_image({})); !r) {
    ADD_FAILURE() << r.error().display();
  }
  return device;
}

std::vector<std::uint8_t> signed_bootloader(std::size_t bytes) {
  std::vector<std::uint8_t> segment(bytes, 0);
  // A segment shorter than the signature gets only the part that fits.
  std::copy_n(ipu_sdk::bootloader_signature.begin(),
              std::min(bytes, ipu_sdk::bootloader_signature.size()), segment.begin());
  return ipu_elf_test::executable({{1, ipu_driver::transport::bootloader_address, segment}});
}

ipu_package::Application trapping_application(std::size_t tiles, std::size_t image_bytes) {
  ipu_package::Application app;
  for (std::size_t t = 0; t < tiles; ++t) {
    ipu_package::Segment segment;
    segment.address = ipu_driver::transport::image_address;
    // The seed is the tile number modulo 256, so tiles 0 and 256 hold equal images.
    segment.data = ipu_driver_test::pattern(image_bytes, static_cast<std::uint8_t>(t));
    // Overwrites the first four pattern bytes, so image_bytes must be at least 4.
    support::store_le32(segment.data.data(), 0x44000000);  // trap 0
    segment.memory_size = static_cast<std::uint32_t>(image_bytes);
    segment.flags = 5;
    ipu_package::TileImage tile;
    tile.physical_tile = *ipu_package::PhysicalTile::from(t);
    tile.entry_point = ipu_driver::transport::image_address;
    tile.diagnostic_address = 0x58000;
    tile.segments.push_back(std::move(segment));
    app.tiles.push_back(std::move(tile));
  }
  return app;
}

}  // namespace ipu_driver_sim_test
