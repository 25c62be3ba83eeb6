/*
 * Checks the reservation of the memory layout that all tiles share, covering the linked runtime,
 * the fixed blocks, the program data and the exchange rows. Data and rows of different tiles are
 * first combined into common ranges, then each range is reserved in one memory map. The map
 * refuses overlaps, so a conflict between two kinds of content comes back as an error that names
 * the later one.
 */
#include <gtest/gtest.h>

#include "ipu_package_builder/package.hpp"

namespace {

using namespace ipu_codegen;
using memory::AddressRange;

ipu_elf::LinkedImage runtime_at(std::vector<ipu_elf::LinkedSegment> segments) {
  ipu_elf::LinkedImage image;
  image.segments = std::move(segments);
  return image;
}

TileProgram exchange_program(std::uint16_t tile, std::uint32_t address, std::size_t words) {
  ExchangeStep step;
  step.active = true;
  step.program = PlacedExchangeRow{address, std::vector<std::uint32_t>(words, 0x43A00000)};
  return TileProgram{tile, {step}};
}

// Holds just the name and range of an allocation, so that a whole map can be compared with one
// expected list.
struct Reservation {
  std::string name;
  AddressRange range;
  friend bool operator==(const Reservation&, const Reservation&) = default;
};

// Keeps the map's own order, which lets the tests check the order of reservation as well as the
// ranges.
std::vector<Reservation> reservations(const memory::TileMemoryMap& map) {
  std::vector<Reservation> out;
  for (const auto& allocation : map.allocations())
    out.push_back({allocation.name, allocation.reserved});
  return out;
}

// The two segments end at 0x4C218 and 0x5C040. They leave 0x50000..0x5C000 free for the aperture
// and the runtime state, which the layout reserves itself.
const ipu_elf::LinkedImage kRuntime = runtime_at({{0x4C018, 0, 0x200}, {0x5C000, 0x200, 0x40}});

TEST(SharedLayout, ReservesRuntimeBlocksDataAndRowsInOrder) {
  // Data of different tiles shares the one layout: overlapping and touching
  // ranges merge, a separate one stays apart.
  const std::vector<TileProgramData> data{{3, 0x61000, std::vector<std::uint8_t>(0x10, 1)},
                                          {5, 0x60000, std::vector<std::uint8_t>(0x100, 2)},
                                          {1, 0x60080, std::vector<std::uint8_t>(0x100, 3)},
                                          {2, 0x60180, std::vector<std::uint8_t>(0x10, 4)}};
  // Rows at one address in two programs reserve one range to the larger end.
  const std::vector<TileProgram> programs{exchange_program(0, 0x70000, 2),
                                          exchange_program(1, 0x70000, 6),
                                          exchange_program(2, 0x70100, 2)};
  memory::TileMemoryMap map;
  ASSERT_TRUE(reserve_shared_layout(map, kRuntime, data, programs));
  // The list follows the order of reservation, not of address: the runtime at 0x5C000 comes before
  // the aperture at 0x50000. The data ranges 0x60000..0x60100, 0x60080..0x60180 and
  // 0x60180..0x60190 join into one. For the rows at 0x70000, six words reach 0x70018 and cover the
  // two-word row.
  EXPECT_EQ(reservations(map), (std::vector<Reservation>{
                                   {"linked runtime", {0x4C018, 0x4C218}},
                                   {"linked runtime", {0x5C000, 0x5C040}},
                                   {"host exchange aperture", {0x50000, 0x58000}},
                                   {"runtime state", {0x58000, 0x5C000}},
                                   {"tile-program data", {0x60000, 0x60190}},
                                   {"tile-program data", {0x61000, 0x61010}},
                                   {"exchange rows", {0x70000, 0x70018}},
                                   {"exchange rows", {0x70100, 0x70108}},
                               }));
}

TEST(SharedLayout, Failures) {
  struct Case {
    const char* name;
    std::vector<TileProgramData> data;
    std::vector<TileProgram> programs;
    const char* expected;
  };
  // The overlaps are small, to pin the exact bounds. 25 bytes from 0x4C200 end at 0x4C219, one
  // byte past the runtime's end at 0x4C218. The row at 0x6000C starts four bytes before the data
  // ends at 0x60010. Four bytes from 0xFFFFFFFE fail earlier, when the end is computed.
  const Case cases[] = {
      {"data over the runtime",
       {{0, 0x4C200, std::vector<std::uint8_t>(25, 1)}},
       {},
       "invalid package build: tile-memory region tile-program data at 0x4c200..0x4c219 overlaps another allocation"},
      {"data over the aperture",
       {{0, 0x4FFFC, std::vector<std::uint8_t>(8, 1)}},
       {},
       "invalid package build: tile-memory region tile-program data at 0x4fffc..0x50004 overlaps another allocation"},
      {"data over the runtime state",
       {{0, 0x58000, {1, 2, 3, 4}}},
       {},
       "invalid package build: tile-memory region tile-program data at 0x58000..0x58004 overlaps another allocation"},
      {"data past 32 bits",
       {{0, 0xFFFFFFFE, {1, 2, 3, 4}}},
       {},
       "invalid package build: tile data range overflow"},
      {"a row over the data",
       {{0, 0x60000, std::vector<std::uint8_t>(16, 1)}},
       {exchange_program(0, 0x6000C, 2)},
       "invalid package build: tile-memory region exchange rows at 0x6000c..0x60014 overlaps another allocation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new map for each case keeps the reservations of a failed one from causing the next
    // failure.
    memory::TileMemoryMap map;
    const auto reserved = reserve_shared_layout(map, kRuntime, c.data, c.programs);
    ASSERT_FALSE(reserved);
    EXPECT_EQ(reserved.error().display(), c.expected);
  }
}

}  // namespace
