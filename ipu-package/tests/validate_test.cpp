#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipu_package/application.hpp"

namespace {

using namespace ipu_package;

// data_size is independent of memory_size, so a test can ask for more data than memory. With the
// default of 0 the segment only reserves memory.
Segment segment(std::uint32_t address, std::uint32_t memory_size, std::size_t data_size = 0) {
  return Segment{address, memory_size, std::vector<std::uint8_t>(data_size, 0xAB),
                 kSegmentFlagsCode};
}

// A small application that passes every rule: two tiles, a binding per list,
// a debug map, a profile plan and one host call over two pages.
ProfileStep step(std::uint32_t local_index) {
  ProfileStep step;
  // Must equal the step's position in its plan, or validation refuses the plan.
  step.local_index = local_index;
  return step;
}

// Several values sit exactly on a limit, so the tables can cross it with a change of one. Changing
// a number here can therefore turn a failing case into a passing one or alter its message.
Application valid_application() {
  Application app;
  app.tiles = {
      TileImage{PhysicalTile{0},
                0x4C010,
                0,
                0x58000,
                {segment(0x4C010, 8, 8), segment(0x58000, 1760, 4)}},
      TileImage{PhysicalTile{7}, 0x4C010, 0, 0x58000, {segment(0x4C010, 8, 8)}},
  };
  // Offsets must be distinct multiples of 4.
  app.device_config_writes = {{0x10, 1}, {0x14, 2}};
  app.profile_tiles = {TileProfilePlan{PhysicalTile{7}, {step(0), step(1)}}};
  app.debug_symbols = {{"korvane_static_breakcheck", 0x4C100}};
  app.debug_regions = {{kEveryTile, 0x4C018, 0x100, "linked executable"},
                       {PhysicalTile{7}, 0x60000, 20, "generated tile program"}};
  // Binding names must be unique across inputs, outputs and weights together, not just within one
  // list.
  app.inputs = {Binding{"in", "u32", {1}, {RegionSlice{PhysicalTile{0}, 0x59000, 0, 4}}}};
  app.outputs = {Binding{"completion", "u32", {1}, {RegionSlice{PhysicalTile{0}, 0x58000, 0, 4}}}};
  // Ends at 0xE7FF8 + 8 = 0xE8000, the exclusive end of tile memory.
  app.weights = {Binding{"w", "u32", {2}, {RegionSlice{PhysicalTile{7}, 0xE7FF8, 0, 8}}}};
  app.host_exchange.pages = {{1, 4096}, {2, 64}};
  // Page 2 appears twice: repeats are allowed as long as each entry names a page in the table.
  app.host_exchange.attach_order = {2, 1, 2};
  app.host_exchange.command_page = 2;
  // The command word takes 4 bytes, so 60 is the last offset that fits the 64 bytes of page 2.
  app.host_exchange.command_offset = 60;
  HostCall call;
  call.name = "copy";
  call.inputs = {HostSlice{1, 0, 0, 4096}, HostSlice{2, 0, 0, 8}, HostSlice{2, 8, 8, 8}};
  // Starts at byte 16 of page 2 and ends at 16 + 48 = 64, exactly the page size.
  call.outputs = {HostSlice{2, 16, 0, 48}};
  call.invocations = 1;
  // Each entry is the exclusive end of a batch: {1, 3} puts slice 0 in the first batch and slices
  // 1 and 2 in the second. The last entry must equal the number of slices.
  call.input_batch_ends = {1, 3};
  call.output_batch_ends = {1};
  app.host_exchange.calls = {call};
  return app;
}

// Turns success into "ok" so that passing and failing cases share one string comparison.
std::string failure(const Application& app) {
  const auto result = app.validate();
  return result ? std::string("ok") : result.error().display();
}

// The tables rely on this: if the fixture itself failed, their cases could report its error
// instead of the one they provoke.
TEST(Validate, TheFixturePasses) { EXPECT_EQ(failure(valid_application()), "ok"); }

TEST(Validate, DefaultApplicationHasNoTiles) {
  const Application app;
  EXPECT_EQ(app.compiler_version, "0.1.0");
  const auto result = app.validate();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), PackageError::Kind::Invalid);
  EXPECT_EQ(result.error().display(), "invalid package: application has no tiles");
}

struct Case {
  const char* name;
  std::function<void(Application&)> mutate;
  std::string expected;  // the text behind "invalid package: ", or "ok"
};

void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Application app = valid_application();
    c.mutate(app);
    // Taken after the mutation, so the comparison below covers only what validate() might change.
    const Application before = app;
    // The prefix common to these errors is added here, which keeps the tables to the part that
    // varies.
    EXPECT_EQ(failure(app), c.expected == "ok" ? "ok" : "invalid package: " + c.expected);
    EXPECT_EQ(app, before);  // validation only reads
  }
}

TEST(Validate, DeviceConfigWrites) {
  run({
      {"duplicate offset",
       [](Application& a) {
         // The values differ, yet the repeated offset alone is enough to refuse the writes.
         a.device_config_writes = {{0x10, 1}, {0x10, 2}};
       },
       "unaligned or duplicate device configuration write"},
      {"unaligned offset",
       [](Application& a) {
         a.device_config_writes = {{0x12, 1}};
       },
       "unaligned or duplicate device configuration write"},
      {"distinct aligned offsets",
       [](Application& a) {
         // Descending order passes: offsets need to be distinct, not sorted.
         a.device_config_writes = {{0x14, 1}, {0x10, 1}};
       },
       "ok"},
      {"checked before the tiles",
       [](Application& a) {
         // Two rules are broken here, and the configuration write must be the one reported.
         a.device_config_writes = {{0x2, 1}};
         a.tiles[1].physical_tile = PhysicalTile{0};
       },
       "unaligned or duplicate device configuration write"},
  });
}

TEST(Validate, TilesAndSegments) {
  run({
      {"duplicate physical tile",
       [](Application& a) { a.tiles[1].physical_tile = PhysicalTile{0}; },
       "duplicate physical tile 0"},
      {"segment ending at the top of memory",
       [](Application& a) { a.tiles[1].segments.push_back(segment(0xE7FF0, 0x10, 0x10)); }, "ok"},
      {"segment ending one byte past memory",
       [](Application& a) { a.tiles[1].segments.push_back(segment(0xE7FF1, 0x10)); },
       "invalid segment on tile 7: address=0xe7ff1 end=0xe8001 memory_size=16 data_size=0"},
      {"segment below memory",
       [](Application& a) { a.tiles[1].segments.push_back(segment(0x4BFFC, 4)); },
       "invalid segment on tile 7: address=0x4bffc end=0x4c000 memory_size=4 data_size=0"},
      {"data longer than memory size",
       [](Application& a) { a.tiles[1].segments.push_back(segment(0x60000, 4, 8)); },
       "invalid segment on tile 7: address=0x60000 end=0x60004 memory_size=4 data_size=8"},
      {"end past 32 bits",
       [](Application& a) { a.tiles[1].segments.push_back(segment(0xFFFFFFF0, 0x10)); },
       "segment address overflow"},
      {"a later tile's duplicate is found after an earlier tile's bad segment",
       [](Application& a) {
         a.tiles[0].segments.push_back(segment(0x40000, 4));
         a.tiles[1].physical_tile = PhysicalTile{0};
       },
       "invalid segment on tile 0: address=0x40000 end=0x40004 memory_size=4 data_size=0"},
      {"of two repeated numbers, the one that repeats first in list order",
       [](Application& a) {
         const TileImage tile = a.tiles[1];
         a.tiles.clear();
         for (const std::uint32_t number : {9u, 7u, 0u, 7u, 0u}) {
           a.tiles.push_back(tile);
           a.tiles.back().physical_tile = PhysicalTile{number};
         }
       },
       "duplicate physical tile 7"},
      {"a duplicate is found before a later tile's bad segment",
       [](Application& a) {
         a.tiles.push_back(a.tiles[1]);
         a.tiles[1].physical_tile = PhysicalTile{0};
         a.tiles[2].segments.push_back(segment(0x40000, 4));
       },
       "duplicate physical tile 0"},
  });
}

TEST(Validate, Overlaps) {
  auto on_tile_five = [](std::vector<Segment> segments) {
    // Captures the segments by value, because the returned function runs later, after the
    // parameter is gone.
    return [segments](Application& a) {
      a.tiles = {TileImage{PhysicalTile{5}, 0x4C010, 0, 0, segments}};
      // The fixture's plans, regions and bindings name tiles 0 and 7, which no longer exist here.
      // Left in place, they would make the "ok" cases fail for an unknown tile.
      a.profile_tiles.clear();
      a.debug_regions.clear();
      a.inputs.clear();
      a.outputs.clear();
      a.weights.clear();
    };
  };
  // Ranges are compared in order of start, then end, and the message names them in that order
  // whatever the list order. Ends are exclusive, so touching ranges pass, and zero-size segments
  // overlap nothing. In the nested case the clashing segments are not neighbours in the list; only
  // sorting brings 0x4C000..0x4C100 and 0x4C010..0x4C014 together.
  run({
      {"overlapping ranges, listed in reverse",
       on_tile_five({segment(0x4C00C, 0x14), segment(0x4C000, 0x10)}),
       "overlapping segments on tile 5: 0x4c000..0x4c010 and 0x4c00c..0x4c020"},
      {"touching ranges", on_tile_five({segment(0x4C000, 0x10), segment(0x4C010, 0x10)}), "ok"},
      {"zero-size segment inside another",
       on_tile_five({segment(0x4C000, 0x10), segment(0x4C008, 0)}), "ok"},
      {"same start, the shorter sorts first",
       on_tile_five({segment(0x4C000, 0x20), segment(0x4C000, 0x10)}),
       "overlapping segments on tile 5: 0x4c000..0x4c010 and 0x4c000..0x4c020"},
      {"a segment nested in a long one",
       on_tile_five({segment(0x4C000, 0x100), segment(0x4C200, 4), segment(0x4C010, 4)}),
       "overlapping segments on tile 5: 0x4c000..0x4c100 and 0x4c010..0x4c014"},
  });
}

TEST(Validate, ProfilePlansAndDebugMap) {
  run({
      {"plan for an unknown tile",
       [](Application& a) { a.profile_tiles[0].physical_tile = PhysicalTile{3}; },
       "invalid tile profile plan"},
      {"second plan for a tile",
       [](Application& a) {
         // A second plan for tile 7 is refused even though it has no steps.
         a.profile_tiles.push_back({PhysicalTile{7}, {}});
       },
       "invalid tile profile plan"},
      {"step out of position", [](Application& a) { a.profile_tiles[0].steps[1].local_index = 0; },
       "invalid tile profile plan"},
      {"unnamed symbol",
       [](Application& a) {
         a.debug_symbols.push_back({"", 0});
       },
       "invalid package debug map"},
      {"unnamed region", [](Application& a) { a.debug_regions[0].name.clear(); },
       "invalid package debug map"},
      {"empty region", [](Application& a) { a.debug_regions[0].size = 0; },
       "invalid package debug map"},
      {"region past 32 bits",
       [](Application& a) {
         // 0xFFFFFFF0 + 0x10 is exactly 2^32, one more than 32 bits can hold.
         a.debug_regions[0].address = 0xFFFFFFF0, a.debug_regions[0].size = 0x10;
       },
       "invalid package debug map"},
      {"region on an unknown tile",
       [](Application& a) { a.debug_regions[1].physical_tile = PhysicalTile{8}; },
       "invalid package debug map"},
      {"region on every tile although no tile 0xffffffff exists",
       [](Application& a) {
         // kEveryTile skips the lookup of the tile. The address 0x100 lies below tile memory and
         // still passes, so debug regions are not held to the memory range.
         a.debug_regions = {{kEveryTile, 0x100, 1, "r"}};
       },
       "ok"},
  });
}

TEST(Validate, Bindings) {
  // A slice is checked for a size beyond 32 bits, then for an end beyond 32 bits, and only then
  // against its tile's memory; the separate messages show which check refused it. The message for
  // an empty name ends in a space because the name itself follows it. The weight of size 9 ends at
  // 0xE7FF8 + 9 = 0xE8001, one byte too far.
  run({
      {"output named like an input", [](Application& a) { a.outputs[0].name = "in"; },
       "empty or duplicate binding in"},
      {"weight named like an output", [](Application& a) { a.weights[0].name = "completion"; },
       "empty or duplicate binding completion"},
      {"empty name", [](Application& a) { a.inputs[0].name.clear(); },
       "empty or duplicate binding "},
      {"slice beyond 32 bits", [](Application& a) { a.weights[0].slices[0].size = 0x100000000; },
       "binding w slice is too large"},
      {"slice end past 32 bits",
       [](Application& a) {
         // 0xFFFFFFFC + 8 = 0x100000004; cut to 32 bits, the end would be 4.
         a.weights[0].slices[0] = {PhysicalTile{7}, 0xFFFFFFFC, 0, 8};
       },
       "binding address overflow"},
      {"slice on an unknown tile",
       [](Application& a) { a.inputs[0].slices[0].tile = PhysicalTile{1}; },
       "binding in references invalid tile memory"},
      {"slice below memory", [](Application& a) { a.inputs[0].slices[0].tile_address = 0x4BFFC; },
       "binding in references invalid tile memory"},
      {"slice past memory", [](Application& a) { a.weights[0].slices[0].size = 9; },
       "binding w references invalid tile memory"},
  });
}

TEST(Validate, HostPagesAndStartup) {
  // Offset 61 fails because 61 + 4 = 65 exceeds the 64 bytes of page 2. The wrapping offset is
  // 2^64 - 2: adding 4 in 64 bits gives 2, which would seem to lie inside the page, so the bound
  // check must not rely on that sum.
  run({
      {"two pages with one index",
       [](Application& a) {
         // Page 1 is already in the table; the different size does not make it another page.
         a.host_exchange.pages.push_back({1, 8});
       },
       "invalid host page table"},
      {"attach order names no page",
       [](Application& a) { a.host_exchange.attach_order.push_back(3); },
       "invalid host page table"},
      {"pages missing from the attach order",
       [](Application& a) { a.host_exchange.attach_order.clear(); }, "ok"},
      {"command page missing", [](Application& a) { a.host_exchange.command_page = 3; },
       "invalid host startup protocol"},
      {"command word past its page", [](Application& a) { a.host_exchange.command_offset = 61; },
       "invalid host startup protocol"},
      {"command offset wrapping 64 bits",
       [](Application& a) { a.host_exchange.command_offset = ~std::uint64_t{0} - 1; },
       "invalid host startup protocol"},
      {"no calls: the command page is not checked",
       [](Application& a) {
         // The command page matters only when there are calls, so the cases above depend on the
         // fixture keeping its one call.
         a.host_exchange.calls.clear();
         a.host_exchange.command_page = 3;
       },
       "ok"},
  });
}

TEST(Validate, HostCalls) {
  // The explicit reference return type is needed: plain deduction would return a copy, and the
  // mutations would be lost.
  auto call = [](Application& a) -> HostCall& { return a.host_exchange.calls[0]; };
  run({
      {"no invocations", [&](Application& a) { call(a).invocations = 0; },
       "host call copy has no invocations"},
      {"repeated boundary",
       [&](Application& a) {
         // Boundaries must strictly increase, as a repeated one would mean an empty batch. A
         // leading 0 is refused in the same way.
         call(a).input_batch_ends = {2, 2, 3};
       },
       "host call copy has invalid input batch boundary 2"},
      {"boundary zero",
       [&](Application& a) {
         call(a).input_batch_ends = {0, 3};
       },
       "host call copy has invalid input batch boundary 0"},
      {"boundary past the slices", [&](Application& a) { call(a).input_batch_ends = {4}; },
       "host call copy has invalid input batch boundary 4"},
      {"short coverage",
       [&](Application& a) {
         // The boundaries are well formed, but the last one stops at 2 and leaves the third slice
         // in no batch.
         call(a).input_batch_ends = {1, 2};
       },
       "host call copy input batches cover 2 of 3 slices"},
      {"no output boundaries", [&](Application& a) { call(a).output_batch_ends.clear(); },
       "host call copy output batches cover 0 of 1 slices"},
      {"no slices and no boundaries",
       [&](Application& a) {
         // Both lists are cleared together: zero boundaries cover zero slices. Clearing only the
         // boundaries gives the "0 of 1" error above.
         call(a).outputs.clear();
         call(a).output_batch_ends.clear();
       },
       "ok"},
      {"slice on a missing page", [&](Application& a) { call(a).outputs[0].page = 9; },
       "host call copy references missing page"},
      {"slice past its page", [&](Application& a) { call(a).inputs[2].size = 57; },
       "host call copy exceeds page bounds"},
      {"slice wrapping 64 bits",
       [&](Application& a) {
         // 8 + (2^64 - 1) wraps to 7, which would pass a plain comparison with the page size of
         // 64.
         call(a).inputs[1] = {2, 8, 0, ~std::uint64_t{0}};
       },
       "host call copy exceeds page bounds"},
  });
}

TEST(Validate, HostBatchEndsOnItsOwn) {
  HostCall call;
  call.name = "c";
  // The call holds no slices of its own here; the count to cover is the last argument. The same
  // boundaries therefore pass for 3 slices and fail for 2, where 3 lies past the end.
  const std::uint32_t ends[] = {1, 3};
  EXPECT_TRUE(validate_host_batch_ends(call, "input", ends, 3));
  const auto result = validate_host_batch_ends(call, "output", ends, 2);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(),
            "invalid package: host call c has invalid output batch boundary 3");
  EXPECT_TRUE(validate_host_batch_ends(call, "input", {}, 0));
}

}  // namespace
