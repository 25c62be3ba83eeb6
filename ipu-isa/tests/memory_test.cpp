// Tests of the sparse tile memory: zero reads, little-endian widths, bounds
// and alignment refusals, bulk writes across pages, page accounting, and
// pages taken from and handed back to a page source.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "ipu_isa/memory.hpp"

namespace ipu_isa {
namespace {

TEST(TileMemory, UnwrittenMemoryReadsZeroAndAllocatesNothing) {
  TileMemory memory;
  EXPECT_EQ(memory.read32(tile_memory_base), 0u);
  // The last halfword of memory, which still has to count as inside.
  EXPECT_EQ(memory.read16(tile_memory_end - 2), 0u);
  EXPECT_EQ(memory.read8(0x60001), 0u);
  EXPECT_EQ(memory.allocated_pages(), 0u);
  EXPECT_TRUE(memory.allocated_ranges().empty());
}

TEST(TileMemory, WidthsAreLittleEndian) {
  TileMemory memory;
  // The bytes from 0x58000 up are 44 33 22 11, so the halfword at offset 2 is 0x1122. Writing
  // 0xBEEF makes them EF BE 22 11, and the byte write then replaces the 11 with AA.
  ASSERT_TRUE(memory.write32(0x58000, 0x11223344));
  EXPECT_EQ(memory.read8(0x58000), 0x44);
  EXPECT_EQ(memory.read8(0x58003), 0x11);
  EXPECT_EQ(memory.read16(0x58002), 0x1122);
  ASSERT_TRUE(memory.write16(0x58000, 0xBEEF));
  ASSERT_TRUE(memory.write8(0x58003, 0xAA));
  EXPECT_EQ(memory.read32(0x58000), 0xAA22BEEFu);
}

TEST(TileMemory, RefusesAccessOutsideOrMisaligned) {
  TileMemory memory;
  struct Case {
    std::expected<std::uint32_t, IsaError> result;
    const char* message;
  };
  // Lifts a 16-bit result into the 32-bit type of Case, so that both widths fit in one table; an
  // error is passed on unchanged.
  const auto widen16 =
      [](std::expected<std::uint16_t, IsaError> r) -> std::expected<std::uint32_t, IsaError> {
    if (!r) return std::unexpected(std::move(r.error()));
    return *r;
  };
  // 0xE7FFE is also misaligned, yet the range message must win. 0xFFFFFFFE + 4 would wrap to 2 in
  // 32 bits, so the range check must not be fooled by an overflowing end.
  const Case cases[] = {
      {memory.read32(0x4BFFC), "tile address 0x4bffc (length 4) is outside tile memory"},
      {memory.read32(0xE7FFE), "tile address 0xe7ffe (length 4) is outside tile memory"},
      {memory.read32(0xE8000), "tile address 0xe8000 (length 4) is outside tile memory"},
      {memory.read32(0xFFFFFFFE), "tile address 0xfffffffe (length 4) is outside tile memory"},
      {memory.read32(0x58002), "tile address 0x58002 is not aligned to 4 bytes"},
      {widen16(memory.read16(0x58001)), "tile address 0x58001 is not aligned to 2 bytes"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.message;
    EXPECT_EQ(c.result.error().display(), c.message);
  }
  EXPECT_EQ(memory.read32(0xE7FFC), 0u);
  const auto write = memory.write32(0x4BFFC, 1);
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().kind(), IsaError::Kind::AddressRange);
  // The first byte would fit and the second would not. As both are nonzero, a partial write would
  // show up as an allocated page below.
  const std::vector<std::uint8_t> two(2, 1);
  const auto bulk = memory.write(0xE7FFF, two);
  ASSERT_FALSE(bulk.has_value());
  EXPECT_EQ(bulk.error().display(), "tile address 0xe7fff (length 2) is outside tile memory");
  EXPECT_EQ(memory.allocated_pages(), 0u);
}

TEST(TileMemory, BulkWritesCrossPagesAndSkipZeroPages) {
  constexpr std::uint32_t page = TileMemory::page_size;
  TileMemory memory;
  // From 0x4C010 to halfway through the second page.
  std::vector<std::uint8_t> image(page + page / 2);
  for (std::size_t i = 0; i < 100; ++i) image[i] = static_cast<std::uint8_t>(i + 1);
  // Bytes 100.. are zero: the second page stays unallocated.
  ASSERT_TRUE(memory.write(0x4C010, image));
  EXPECT_EQ(memory.allocated_ranges(), (std::vector<MemoryRange>{{0x4C000, page}}));
  image.back() = 0x7F;
  ASSERT_TRUE(memory.write(0x4C010, image));
  EXPECT_EQ(memory.allocated_ranges(), (std::vector<MemoryRange>{{0x4C000, 2 * page}}));
  const auto back = memory.read(0x4C010, static_cast<std::uint32_t>(image.size()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, image);
  ASSERT_TRUE(memory.write32(0x60000, 1));
  EXPECT_EQ(memory.allocated_ranges(),
            (std::vector<MemoryRange>{{0x4C000, 2 * page}, {0x60000, page}}));

  ASSERT_TRUE(memory.fill_zero(0x4C010, static_cast<std::uint32_t>(image.size())));
  EXPECT_EQ(memory.read32(0x4C010), 0u);
  EXPECT_EQ(memory.read8(0x4C010 + static_cast<std::uint32_t>(image.size()) - 1), 0u);
}

TEST(TileMemory, RunsAcrossPageTablesAndToTheLastByte) {
  // Each page table maps table_pages pages; the last one is only partly used.
  constexpr std::uint32_t table_span = TileMemory::table_pages * TileMemory::page_size;
  const std::uint32_t boundary = tile_memory_base + table_span;
  TileMemory memory;
  std::vector<std::uint8_t> run(64);
  for (std::size_t i = 0; i < run.size(); ++i) run[i] = static_cast<std::uint8_t>(0x80 + i);
  ASSERT_TRUE(memory.write(boundary - 32, run));
  ASSERT_TRUE(memory.write32(tile_memory_end - 4, 0xDEADBEEF));
  EXPECT_EQ(
      memory.allocated_ranges(),
      (std::vector<MemoryRange>{{boundary - TileMemory::page_size, 2 * TileMemory::page_size},
                                {tile_memory_end - TileMemory::page_size, TileMemory::page_size}}));
  const TileMemory copy = memory;
  memory.clear();
  EXPECT_EQ(memory.allocated_pages(), 0u);
  EXPECT_EQ(copy.read(boundary - 32, 64), run);
  EXPECT_EQ(copy.read32(tile_memory_end - 4), 0xDEADBEEFu);
  EXPECT_EQ(memory.read32(boundary), 0u);
}

TEST(TileMemory, CopiesAreDeep) {
  TileMemory memory;
  ASSERT_TRUE(memory.write32(0x60000, 7));
  TileMemory copy = memory;
  // Writing through the copy would change the original if the two shared a page.
  ASSERT_TRUE(copy.write32(0x60000, 8));
  EXPECT_EQ(memory.read32(0x60000), 7u);
  EXPECT_EQ(copy.read32(0x60000), 8u);
  memory.clear();
  EXPECT_EQ(memory.allocated_pages(), 0u);
  EXPECT_EQ(copy.read32(0x60000), 8u);
}

// A source that keeps every page it gave out, and fills each with a marker
// byte when it gets it back, so that a page handed out again unzeroed or
// used after its release shows.
class RecordingSource final : public PageSource {
 public:
  std::uint8_t* acquire() override {
    auto page = std::make_unique<std::uint8_t[]>(tile_page_size);
    out.insert(page.get());
    kept.push_back(std::move(page));
    return kept.back().get();
  }
  void release(std::uint8_t* page) override {
    ASSERT_EQ(out.erase(page), 1u) << "a page released twice or never acquired";
    std::fill_n(page, tile_page_size, std::uint8_t{0xA5});
  }
  std::set<std::uint8_t*> out;
  std::vector<std::unique_ptr<std::uint8_t[]>> kept;
};

TEST(TileMemory, TakesPagesFromItsSourceAndHandsEachBackOnce) {
  RecordingSource source;
  {
    TileMemory memory(&source);
    // Two pages 80 KiB apart, each with the page table that maps it.
    ASSERT_TRUE(memory.write32(0x4C000, 1));
    ASSERT_TRUE(memory.write32(0x60000, 2));
    EXPECT_EQ(memory.allocated_pages(), 2u);
    EXPECT_EQ(source.out.size(), 4u);
    // A copy takes pages of its own from the same source.
    TileMemory copy = memory;
    EXPECT_EQ(source.out.size(), 8u);
    EXPECT_EQ(copy.read32(0x60000), 2u);
    // A moved memory hands its pages to the new owner, not back.
    TileMemory moved = std::move(memory);
    EXPECT_EQ(source.out.size(), 8u);
    EXPECT_EQ(moved.read32(0x4C000), 1u);
    moved.clear();
    EXPECT_EQ(source.out.size(), 4u);
    EXPECT_EQ(moved.read32(0x4C000), 0u);
    copy = moved;  // assigning an empty memory hands the copy's pages back
    EXPECT_EQ(source.out.size(), 0u);
    ASSERT_TRUE(copy.write32(0x4C004, 3));
  }
  // Destroying a memory hands back what it held.
  EXPECT_TRUE(source.out.empty());
}

}  // namespace
}  // namespace ipu_isa
