/*
 * Exercises the tile memory map, which keeps a list of free address ranges and a list of the
 * allocations made from them. Claims come in two ways: reserve takes an exact range, while
 * allocate searches the free ranges for a place that meets a request's size, alignment, bounds and
 * guard. Both shrink the free list, whereas next_free and free_ranges only read it. Ranges are
 * half-open, and a refused claim must leave the map equal to a copy taken before. The last tests
 * cover the error type's text and equality, and the rounding helper.
 */
#include "ipu_codegen/memory.hpp"

#include <gtest/gtest.h>

#include "support_test/error_forms.hpp"

namespace {

using namespace ipu_codegen::memory;

using Ranges = std::vector<AddressRange>;

// The fields after the name are payload bytes, start alignment, bounds, end alignment and guard
// bytes. The bounds start at 0x5C000, so free space below that is not used even when it is large
// enough.
MemoryRequest code_request(std::uint32_t bytes) {
  return MemoryRequest{"generated tile programs", bytes, 4, {0x5C000, 0x80000}, 0x4000, 0};
}

TEST(TileMemoryMap, ANewMapHasTheWholeWindowFree) {
  const TileMemoryMap map;
  EXPECT_EQ(map.free(), (Ranges{{0x4C000, 0xE8000}}));
  EXPECT_TRUE(map.allocations().empty());
}

// An allocation records its payload range and its reserved range. For reserve the two are the
// same, as nothing is rounded or added.
TEST(TileMemoryMap, ReserveCarvesTheRangeOutOfItsFreeRange) {
  TileMemoryMap map;
  const auto aperture = map.reserve("host exchange aperture", {0x50000, 0x58000});
  ASSERT_TRUE(aperture);
  EXPECT_EQ(*aperture,
            (MemoryAllocation{"host exchange aperture", {0x50000, 0x58000}, {0x50000, 0x58000}}));
  EXPECT_EQ(map.free(), (Ranges{{0x4C000, 0x50000}, {0x58000, 0xE8000}}));
  // Claiming a whole free range, or one end of it, leaves no empty pieces.
  ASSERT_TRUE(map.reserve("a", {0x4C000, 0x50000}));
  ASSERT_TRUE(map.reserve("b", {0xE0000, 0xE8000}));
  EXPECT_EQ(map.free(), (Ranges{{0x58000, 0xE0000}}));
  EXPECT_EQ(map.allocations().size(), 3u);
}

struct RefusalCase {
  const char* name;
  AddressRange range;
  const char* display;
};

// Leaving the window gives the same overlap error as hitting a claimed range, because in both
// cases no single free range holds the request. An empty or reversed range is reported as invalid
// instead, even where it touches claimed memory: 0x50000..0x50000 sits at the start of the
// aperture.
TEST(TileMemoryMap, ReserveRefusalsLeaveTheMapUnchanged) {
  TileMemoryMap map;
  ASSERT_TRUE(map.reserve("host exchange aperture", {0x50000, 0x58000}));
  const TileMemoryMap before = map;
  const RefusalCase cases[] = {
      {"again",
       {0x50000, 0x58000},
       "tile-memory region host exchange aperture at 0x50000..0x58000 overlaps another "
       "allocation"},
      {"partly claimed",
       {0x4F000, 0x51000},
       "tile-memory region host exchange aperture at 0x4f000..0x51000 overlaps another "
       "allocation"},
      {"leaves the window",
       {0xE0000, 0xF0000},
       "tile-memory region host exchange aperture at 0xe0000..0xf0000 overlaps another "
       "allocation"},
      {"below the window",
       {0x40000, 0x4C004},
       "tile-memory region host exchange aperture at 0x40000..0x4c004 overlaps another "
       "allocation"},
      {"empty", {0x50000, 0x50000}, "invalid tile-memory request for host exchange aperture"},
      {"reversed", {0x60000, 0x5F000}, "invalid tile-memory request for host exchange aperture"},
  };
  for (const auto& c : cases) {
    const auto refused = map.reserve("host exchange aperture", c.range);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().display(), c.display) << c.name;
    EXPECT_EQ(map, before) << c.name;
  }
  const auto again = map.reserve("host exchange aperture", {0x50000, 0x58000});
  EXPECT_EQ(again.error(), MemoryLayoutError(MemoryLayoutError::Overlap{"host exchange aperture",
                                                                        0x50000, 0x58000}));
  // The debug form prints addresses in decimal, the display form in hex: 327680 is 0x50000.
  EXPECT_EQ(again.error().debug(),
            "Overlap { name: \"host exchange aperture\", start: 327680, end: 360448 }");
}

// The 4-byte cut leaves pieces of 0x4000 and 0xFFFC bytes, the larger one 4 bytes short of the
// request. A reservation across the cut fails as well, since its middle is claimed.
TEST(TileMemoryMap, FreeRangesAreNeverMergedSoNothingSpansTwoOfThem) {
  TileMemoryMap map;
  ASSERT_TRUE(map.reserve("top", {0x60000, 0xE8000}));
  ASSERT_TRUE(map.reserve("cut", {0x50000, 0x50004}));
  EXPECT_EQ(map.free(), (Ranges{{0x4C000, 0x50000}, {0x50004, 0x60000}}));
  const TileMemoryMap before = map;
  // 0x10000 bytes would fit the two ranges together, but neither alone.
  const auto across = map.allocate(MemoryRequest{"across", 0x10000, 4, {0x4C000, 0x80000}, 4, 0});
  ASSERT_FALSE(across);
  EXPECT_EQ(across.error().display(), "no tile-memory range can satisfy across (65536 bytes)");
  const auto straddle = map.reserve("across", {0x4FFF0, 0x50010});
  ASSERT_FALSE(straddle);
  EXPECT_EQ(straddle.error().display(),
            "tile-memory region across at 0x4fff0..0x50010 overlaps another allocation");
  EXPECT_EQ(map, before);
}

// The two reservations touch at 0x58000, which leaves 0x4C000..0x50000 and 0x5C000..0xE8000 free
// at the start of each test.
class Layout : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(map.reserve("host exchange aperture", {0x50000, 0x58000}));
    ASSERT_TRUE(map.reserve("runtime state", {0x58000, 0x5C000}));
  }
  TileMemoryMap map;
};

// The payload ends at 0x5C000 + 0x1234 = 0x5D234, and rounding that up to 0x4000 gives 0x60000.
// The tail up to 0x60000 belongs to the reservation, so it leaves the free list although the
// payload does not use it.
TEST_F(Layout, AllocateTakesTheFirstFitAndAlignsTheReservationsEnd) {
  const auto code = map.allocate(code_request(0x1234));
  ASSERT_TRUE(code) << code.error().display();
  EXPECT_EQ(*code,
            (MemoryAllocation{"generated tile programs", {0x5C000, 0x5D234}, {0x5C000, 0x60000}}));
  EXPECT_EQ(map.free(), (Ranges{{0x4C000, 0x50000}, {0x60000, 0xE8000}}));
  EXPECT_EQ(map.allocations().back(), *code);
}

// The guard counts after the payload: 0x4C110 + 0x20 = 0x4C130, already a multiple of the end
// alignment 0x10. The second request therefore finds free space from 0x4C130, and its start
// alignment of 0x100 moves it to 0x4C200.
TEST_F(Layout, AllocateSkipsRangesBelowTheBoundsAndKeepsTheGuardInside) {
  MemoryRequest request{"guarded", 0x10, 0x100, {0x4C100, 0x80000}, 0x10, 0x20};
  const auto first = map.allocate(request);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (MemoryAllocation{"guarded", {0x4C100, 0x4C110}, {0x4C100, 0x4C130}}));
  const auto second = map.allocate(request);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->range, (AddressRange{0x4C200, 0x4C210}));
  // A request too large for the first range lands in the next one.
  const auto large = map.allocate(MemoryRequest{"large", 0x8000, 4, {0x4C000, 0x80000}, 4, 0});
  ASSERT_TRUE(large);
  EXPECT_EQ(large->range, (AddressRange{0x5C000, 0x64000}));
}

struct AllocateRefusal {
  const char* name;
  MemoryRequest request;
  const char* display;
};

// Malformed requests are invalid; well-formed ones that do not fit are out of memory and report
// the payload size alone. The size limit comes from the bounds: 0x80000 - 0x5C000 is 0x24000, less
// than 0x30000, though the free range runs on to 0xE8000. With end alignment 0x4000, the end
// 0x5D234 becomes 0x60000, past 0x5E000. A payload or guard sum that wraps 32 bits counts as no
// fit, but a start that wraps while being aligned, as 0x80000001 does at 0x80000000, is invalid.
TEST_F(Layout, AllocateRefusalsLeaveTheMapUnchanged) {
  const TileMemoryMap before = map;
  const AllocateRefusal cases[] = {
      {"zero bytes",
       {"code", 0, 4, {0x5C000, 0x80000}, 4, 0},
       "invalid tile-memory request for code"},
      {"alignment 3",
       {"code", 4, 3, {0x5C000, 0x80000}, 4, 0},
       "invalid tile-memory request for code"},
      {"end alignment 0",
       {"code", 4, 4, {0x5C000, 0x80000}, 0, 0},
       "invalid tile-memory request for code"},
      {"empty bounds",
       {"code", 4, 4, {0x5C000, 0x5C000}, 4, 0},
       "invalid tile-memory request for code"},
      {"too large",
       {"code", 0x30000, 4, {0x5C000, 0x80000}, 4, 0},
       "no tile-memory range can satisfy code (196608 bytes)"},
      {"end alignment past bounds",
       {"code", 0x1234, 4, {0x5C000, 0x5E000}, 0x4000, 0},
       "no tile-memory range can satisfy code (4660 bytes)"},
      {"payload wraps",
       {"code", 0xFFFFFFFF, 4, {0x4C000, 0x80000}, 4, 0},
       "no tile-memory range can satisfy code (4294967295 bytes)"},
      {"guard wraps",
       {"code", 4, 4, {0x4C000, 0x80000}, 4, 0xFFFFFFFF},
       "no tile-memory range can satisfy code (4 bytes)"},
      {"start alignment wraps",
       {"code", 4, 0x80000000, {0x80000001, 0xFFFFFFFF}, 4, 0},
       "invalid tile-memory request for code"},
  };
  for (const auto& c : cases) {
    const auto refused = map.allocate(c.request);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().display(), c.display) << c.name;
    EXPECT_EQ(map, before) << c.name;
  }
}

// Alignment can push a candidate out of its free range: 0x4FFF9 rounds up to 0x50000, which is
// claimed, so the search moves on to 0x5C000.
TEST(TileMemoryMap, NextFreeFindsTheFirstAlignedFreeAddressWithoutClaiming) {
  TileMemoryMap map;
  ASSERT_TRUE(map.reserve("linked runtime", {0x50000, 0x5C000}));
  const TileMemoryMap before = map;
  EXPECT_EQ(map.next_free(0x5D000, {0x4C000, 0x80000}, 8, "generated tile programs"), 0x5D000u);
  EXPECT_EQ(map.next_free(0x4C001, {0x4C000, 0x80000}, 8, "p"), 0x4C008u);
  EXPECT_EQ(map.next_free(0x4FFF9, {0x4C000, 0x80000}, 8, "p"), 0x5C000u);
  EXPECT_EQ(map, before);

  const auto odd = map.next_free(0x5D000, {0x4C000, 0x80000}, 6, "generated tile programs");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().display(), "invalid tile-memory request for generated tile programs");
  // The upper bound is exclusive, so a search from 0x80000 has nothing left; the error then
  // reports a size of 1 byte.
  const auto none = map.next_free(0x80000, {0x4C000, 0x80000}, 8, "generated tile programs");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            MemoryLayoutError(MemoryLayoutError::OutOfMemory{"generated tile programs", 1}));
  EXPECT_EQ(none.error().debug(), "OutOfMemory { name: \"generated tile programs\", bytes: 1 }");
}

TEST(TileMemoryMap, FreeRangesAreClippedToTheBounds) {
  TileMemoryMap map;
  ASSERT_TRUE(map.reserve("aperture", {0x50000, 0x58000}));
  using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_EQ(map.free_ranges({0x4E000, 0x60000}), (Pairs{{0x4E000, 0x50000}, {0x58000, 0x60000}}));
  // Bounds that lie wholly in claimed memory give an empty list, not an empty range.
  EXPECT_EQ(map.free_ranges({0x50000, 0x58000}), Pairs{});
  EXPECT_EQ(map.free_ranges({0, 0xFFFFFFFF}), (Pairs{{0x4C000, 0x50000}, {0x58000, 0xE8000}}));
}

TEST(MemoryLayoutError, EveryVariantHasItsFixedDisplayAndDebugForm) {
  // No variant wraps a cause.
  struct Case {
    MemoryLayoutError error;
    support_test::ErrorForms forms;
  };
  const Case cases[] = {
      {MemoryLayoutError::Invalid{"runtime state"},
       {"invalid tile-memory request for runtime state", "Invalid(\"runtime state\")", nullptr}},
      {MemoryLayoutError::Overlap{"exchange rows", 0x60000, 0x60010},
       {"tile-memory region exchange rows at 0x60000..0x60010 overlaps another allocation",
        "Overlap { name: \"exchange rows\", start: 393216, end: 393232 }", nullptr}},
      {MemoryLayoutError::OutOfMemory{"generated tile programs", 4096},
       {"no tile-memory range can satisfy generated tile programs (4096 bytes)",
        "OutOfMemory { name: \"generated tile programs\", bytes: 4096 }", nullptr}},
  };
  for (const Case& c : cases) support_test::expect_forms(c.error, c.forms);
}

// The variant counts as well as the payload: Invalid and OutOfMemory differ even with the same
// name. Asking get_if for a variant that is not held gives a null pointer.
TEST(MemoryLayoutError, ComparesByVariantAndPayload) {
  const MemoryLayoutError overlap = MemoryLayoutError::Overlap{"a", 1, 2};
  EXPECT_TRUE(overlap.is<MemoryLayoutError::Overlap>());
  EXPECT_EQ(overlap.get_if<MemoryLayoutError::Overlap>()->end, 2u);
  EXPECT_EQ(overlap.get_if<MemoryLayoutError::Invalid>(), nullptr);
  EXPECT_EQ(overlap, MemoryLayoutError(MemoryLayoutError::Overlap{"a", 1, 2}));
  EXPECT_NE(overlap, MemoryLayoutError(MemoryLayoutError::Overlap{"a", 1, 3}));
  EXPECT_NE(MemoryLayoutError(MemoryLayoutError::Invalid{"a"}),
            MemoryLayoutError(MemoryLayoutError::OutOfMemory{"a", 0}));
}

// A value that is already a multiple stays as it is, and an alignment of 1 changes nothing.
// Rounding 0xFFFFFFF9 up to 8 would give 2^32, which does not fit in 32 bits, so it is refused
// rather than returned as 0.
TEST(AlignUp, RoundsUpToThePowerOfTwoOrRefusesAWrap) {
  EXPECT_EQ(align_up(0x5D234, 0x4000, "x"), 0x60000u);
  EXPECT_EQ(align_up(0x60000, 0x4000, "x"), 0x60000u);
  EXPECT_EQ(align_up(7, 1, "x"), 7u);
  const auto wrapped = align_up(0xFFFFFFF9, 8, "x");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().display(), "invalid tile-memory request for x");
  EXPECT_EQ(wrapped.error().debug(), "Invalid(\"x\")");
}

}  // namespace
