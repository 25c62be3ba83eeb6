// Placement over an in-memory model of sections: alignment, regions, gaps,
// exhaustion.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ipu_link/placement.hpp"

namespace ipu_elf {
namespace {

// Checks the arithmetic that gives sections their addresses, from rounding up a single number to
// laying out whole lists, with no object files involved. The early tests pin down the helpers for
// alignment, lookup and region lists; the later ones run `place_sections` on hand-made candidates
// and compare both the address and the image offset of each result. Failures are matched by their
// exact message, so rewording an error in the placement code breaks these tests. This constant is
// the largest `std::size_t`, used to push rounding past the end of the type.
constexpr std::size_t kMaxSize = std::numeric_limits<std::size_t>::max();

// One row of the table below. `result` is compared only when `message` is empty, so the failing
// rows carry a 0 there that means nothing.
struct Aligned {
  std::size_t value;
  std::size_t alignment;
  std::size_t result;  // or the error when `message` is set
  std::string message;
};

// The last two rows have no representable answer. `kMaxSize - 6` is one above the highest multiple
// of 8, so rounding it up would need the value just past the type's maximum. Alignment 0 is an
// error here, although `place_sections` accepts it as 1.
TEST(Align, RoundsUpToPowersOfTwoOnly) {
  const Aligned cases[] = {
      {0, 1, 0, ""},
      {5, 1, 5, ""},
      {5, 4, 8, ""},
      {8, 8, 8, ""},
      {0x4C018, 0x100, 0x4C100, ""},
      {kMaxSize, 1, kMaxSize, ""},
      {5, 0, 0, "non-power-of-two section alignment"},
      {5, 12, 0, "non-power-of-two section alignment"},
      {kMaxSize, 2, 0, "alignment overflow"},
      {kMaxSize - 6, 8, 0, "alignment overflow"},
  };
  for (const Aligned& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " to " << c.alignment);
    const auto result = align(c.value, c.alignment);
    if (c.message.empty()) {
      EXPECT_EQ(result.value(), c.result);
    } else {
      EXPECT_EQ(result.error().kind(), ElfError::Kind::Link);
      EXPECT_EQ(result.error().message(), c.message);
    }
  }
}

// The limit applies to the rounded result, not only to the input: 0xFFFFFFFD fits in 32 bits, but
// its next multiple of 4 is 0x100000000. An alignment of 2^40 fails the same way, since 0x10
// rounds up to 2^40 itself.
TEST(Align, AddressesMustStayWithin32Bits) {
  EXPECT_EQ(align_address(0x4C018, 8).value(), 0x4C018u);
  EXPECT_EQ(align_address(0x4C019, 8).value(), 0x4C020u);
  EXPECT_EQ(align_address(0xFFFFFFFF, 1).value(), 0xFFFFFFFFu);
  EXPECT_EQ(align_address(0xFFFFFFFD, 4).error().message(), "aligned address overflow");
  EXPECT_EQ(align_address(0x10, std::size_t{1} << 40).error().message(),
            "aligned address overflow");
  EXPECT_EQ(align_address(0x10, 3).error().message(), "non-power-of-two section alignment");
}

TEST(Placement, FindsTheFirstPlacementOfASection) {
  // Object 1 has its section 1 placed twice, at 0x1004 and 0x2000, and the lookup must return the
  // earlier entry. `PlacementIndex` keeps the same rule by filling its slots backwards.
  const std::vector<PlacedSection> placed = {{0, 1, 0x1000, 0, 4},
                                             {1, 1, 0x1004, 4, 4},
                                             {1, 1, 0x2000, 8, 4}};
  EXPECT_EQ(placement(placed, 1, 1).value(), placed[1]);
  EXPECT_EQ(placement(placed, 0, 2).error().message(), "symbol refers to discarded section");
  EXPECT_EQ(placement({}, 0, 1).error().message(), "symbol refers to discarded section");
}

TEST(ExecutableRegions, DefaultsSortsAndRejectsEmptyRanges) {
  // With no regions given, a single one runs from the second argument up to 0xFFFFFFFF.
  EXPECT_EQ(executable_regions({}, 0x4C000).value(), (std::vector<Region>{{0x4C000, 0xFFFFFFFF}}));
  // Ordered by start and then by end, so of the two regions starting at 0x4C018 the shorter comes
  // first. They overlap, yet both are kept as they are and not merged.
  const std::vector<Region> given = {{0x5C000, 0x80000}, {0x4C018, 0x50000}, {0x4C018, 0x4C100}};
  EXPECT_EQ(executable_regions(given, 0).value(),
            (std::vector<Region>{{0x4C018, 0x4C100}, {0x4C018, 0x50000}, {0x5C000, 0x80000}}));

  // The default region would start at its own end here, so it is rejected just like an empty range
  // passed in.
  EXPECT_EQ(executable_regions({}, 0xFFFFFFFF).error().message(), "invalid executable region");
  // One empty range fails the whole list, even beside a valid one.
  const std::vector<Region> empty_range = {{0x1000, 0x2000}, {0x3000, 0x3000}};
  EXPECT_EQ(executable_regions(empty_range, 0).error().message(), "invalid executable region");
  const std::vector<Region> inverted = {{0x2000, 0x1000}};
  EXPECT_EQ(executable_regions(inverted, 0).error().message(), "invalid executable region");
}

TEST(ExecutableRegions, RenderAsDecimalPairs) {
  const std::vector<Region> regions = {{0x4C018, 0x50000}, {0x5C000, 0x80000}};
  EXPECT_EQ(render_regions(regions), "[(311320, 327680), (376832, 524288)]");
  EXPECT_EQ(render_regions({}), "[]");
}

// Candidates all belong to object 0, so the section index alone tells them apart in the expected
// layouts.
PlacementCandidate section(std::size_t index, std::uint64_t size, std::uint64_t alignment,
                           std::string_view name = "") {
  return PlacementCandidate{0, index, name, size, alignment};
}

TEST(PlaceSections, UsesRegionsInOrderAndReportsExhaustionWithTotals) {
  const std::vector<Region> regions = {{0x1000, 0x2000}, {0x8000, 0x9000}};
  // The first section leaves 0x800 bytes of the first region, too few for the second, which moves
  // on and fills the region at 0x8000 completely. Image offsets ignore the jump in addresses: the
  // second section starts at 0x800, right after the first.
  const std::vector<PlacementCandidate> fitting = {section(1, 0x800, 1), section(2, 0x1000, 1)};
  const auto layout = place_sections(fitting, regions);
  ASSERT_TRUE(layout.has_value()) << layout.error().display();
  EXPECT_EQ(layout->sections,
            (std::vector<PlacedSection>{{0, 1, 0x1000, 0, 0x800}, {0, 2, 0x8000, 0x800, 0x1000}}));
  EXPECT_EQ(layout->image_size, 0x1800u);

  // 0x800 bytes of the first region are still free, but regions are never
  // revisited.
  std::vector<PlacementCandidate> three = fitting;
  // The alignment passed as 0 appears as 1 in the message. The 6144 bytes already placed are the
  // 0x1800 of the layout above.
  three.push_back(section(3, 0x10, 0, ".text.late"));
  EXPECT_EQ(place_sections(three, regions).error().message(),
            "retained section .text.late (16 bytes, alignment 1) cannot fit executable regions "
            "[(4096, 8192), (32768, 36864)] (8192 bytes total, 6144 image bytes already placed)");
}

TEST(PlaceSections, AlignmentGapsInsideARegionOccupyImageBytes) {
  // The first region's start is not a multiple of the first section's
  // alignment, so the image begins with a gap.
  const std::vector<Region> regions = {{0x4C018, 0x50000}, {0x5C004, 0x80000}};
  // Inside a region, address and image offset advance together, gaps included. Section 1 moves
  // from 0x4C018 up to 0x4C100, and those 0xE8 bytes become its offset. Section 4 would end at
  // 0x50028, past 0x50000, so it goes to the second region, where 0x5C004 rounds up to 0x5C008
  // while its offset stays at 0x110, the end of section 3.
  const std::vector<PlacementCandidate> sections = {section(1, 0x10, 0x100), section(2, 4, 4),
                                                    section(3, 8, 16), section(4, 0x3F00, 8),
                                                    section(5, 2, 0)};
  const auto layout = place_sections(sections, regions);
  ASSERT_TRUE(layout.has_value()) << layout.error().display();
  EXPECT_EQ(layout->sections, (std::vector<PlacedSection>{
                                  {0, 1, 0x4C100, 0xE8, 0x10},
                                  {0, 2, 0x4C110, 0xF8, 4},
                                  {0, 3, 0x4C120, 0x108, 8},  // 12 gap bytes before it
                                  // Does not fit the rest of the first region: no gap is added
                                  // for the move, although the section lands above the start.
                                  {0, 4, 0x5C008, 0x110, 0x3F00},
                                  {0, 5, 0x5FF08, 0x4010, 2},  // alignment 0 counts as 1
                              }));
  EXPECT_EQ(layout->image_size, 0x4012u);
}

TEST(PlaceSections, FillsARegionExactlyAndNeverWrapsTheAddressSpace) {
  // Region ends are exclusive: two sections of 0x80 bytes end exactly at 0x1100 and still fit.
  const std::vector<Region> exact = {{0x1000, 0x1100}};
  const std::vector<PlacementCandidate> whole = {section(1, 0x80, 4), section(2, 0x80, 4)};
  EXPECT_TRUE(place_sections(whole, exact).has_value());

  // The region holds 255 bytes, so a section of 256 would end at 0x100000000. In 32-bit arithmetic
  // that end would wrap to 0 and seem to fit.
  const std::vector<Region> top = {{0xFFFFFF00, 0xFFFFFFFF}};
  const std::vector<PlacementCandidate> too_big = {section(1, 0x100, 1, ".top")};
  EXPECT_EQ(place_sections(too_big, top).error().message(),
            "retained section .top (256 bytes, alignment 1) cannot fit executable regions "
            "[(4294967040, 4294967295)] (255 bytes total, 0 image bytes already placed)");
}

TEST(PlaceSections, RejectsBadAlignmentAndOversizedSections) {
  const std::vector<Region> regions = {{0x1000, 0x2000}};
  const std::vector<PlacementCandidate> twelve = {section(1, 4, 12)};
  EXPECT_EQ(place_sections(twelve, regions).error().message(),
            "non-power-of-two section alignment");
  // 0x100000000 is the smallest size that needs more than 32 bits, and it gets its own message
  // instead of the one for exhausted regions.
  const std::vector<PlacementCandidate> huge = {section(1, 0x100000000, 1)};
  EXPECT_EQ(place_sections(huge, regions).error().message(), "section size exceeds address space");
  // Rounding 0xFFFFFFF1 up to 16 gives 0x100000000, so the error of the address rounding is passed
  // on before the question of fit arises.
  const std::vector<Region> high = {{0xFFFFFFF1, 0xFFFFFFFF}};
  const std::vector<PlacementCandidate> aligned = {section(1, 4, 16)};
  EXPECT_EQ(place_sections(aligned, high).error().message(), "aligned address overflow");
}

}  // namespace
}  // namespace ipu_elf
