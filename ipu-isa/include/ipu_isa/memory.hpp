#pragma once
// One tile's memory, [0x4C000, 0xE8000), held sparsely: a page is allocated
// the first time a non-zero byte is written to it, and unwritten memory reads
// as zero. A card of 1472 tiles therefore costs only the pages its images
// touch. Words and halfwords are little-endian. Pages come from the heap, or
// from a PageSource that serves many tiles' memories at once.
//
// The pages are found through two levels: the memory holds one entry for
// every 32 KiB, which points at a page table, itself a page from the same
// place, of the 64 pages in those 32 KiB. A table of all 1248 pages would
// make each memory 10 KiB before it held anything.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <span>
#include <vector>

#include "ipu_isa/error.hpp"
#include "support/bytes.hpp"

namespace ipu_isa {

inline constexpr std::uint32_t tile_memory_base = 0x4C000;
inline constexpr std::uint32_t tile_memory_end = 0xE8000;
inline constexpr std::uint32_t tile_memory_size = tile_memory_end - tile_memory_base;

// A run of allocated memory, for dumps and traces.
struct MemoryRange {
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  friend bool operator==(const MemoryRange&, const MemoryRange&) = default;
};

// Small pages, since a tile's image is mostly zero: the probe's tiles write a
// few hundred bytes in two places, and every byte of a page that holds any of
// them is zeroed and then read whenever the card copies or dumps the tile.
inline constexpr std::uint32_t tile_page_size = 512;

// Where tile memories take their pages: a heap allocation per page costs an
// allocator call and, for a fresh page, a kernel fault of its own, which a
// source can spare many tiles' memories by handing out pages of one mapping.
// A source serves the tiles of one card, which the card drives on one thread
// at a time, so neither call needs to be safe to make concurrently.
class PageSource {
 public:
  virtual ~PageSource() = default;
  // A zeroed page of tile_page_size bytes; never null.
  [[nodiscard]] virtual std::uint8_t* acquire() = 0;
  // Takes back a page that `acquire` gave out, whatever it now holds.
  virtual void release(std::uint8_t* page) = 0;
};

class TileMemory {
 public:
  static constexpr std::uint32_t page_size = tile_page_size;
  static constexpr std::uint32_t page_count = tile_memory_size / page_size;
  static_assert(tile_memory_size % page_size == 0);
  // A page table is a page of page pointers.
  static constexpr std::uint32_t table_pages = page_size / sizeof(std::uint8_t*);
  static constexpr std::uint32_t table_count = (page_count + table_pages - 1) / table_pages;
  // The most pages a memory takes from its source at once: every page and
  // every table.
  static constexpr std::uint32_t source_pages = page_count + table_count;

  // Pages from the heap, or from `source`, which must outlive the memory and
  // its copies.
  TileMemory() = default;
  explicit TileMemory(PageSource* source) : source_(source) {}
  TileMemory(const TileMemory& other);
  TileMemory& operator=(const TileMemory& other);
  TileMemory(TileMemory&& other) noexcept;
  TileMemory& operator=(TileMemory&& other) noexcept;
  ~TileMemory();

  // Whether [address, address + length) lies inside tile memory.
  [[nodiscard]] static constexpr bool contains(std::uint32_t address, std::uint64_t length) {
    return address >= tile_memory_base && address <= tile_memory_end &&
           length <= std::uint64_t{tile_memory_end - address};
  }

  [[nodiscard]] std::expected<std::uint8_t, IsaError> read8(std::uint32_t address) const;
  [[nodiscard]] std::expected<std::uint16_t, IsaError> read16(std::uint32_t address) const;
  [[nodiscard]] std::expected<std::uint32_t, IsaError> read32(std::uint32_t address) const;
  [[nodiscard]] std::expected<void, IsaError> write8(std::uint32_t address, std::uint8_t value);
  [[nodiscard]] std::expected<void, IsaError> write16(std::uint32_t address, std::uint16_t value);
  [[nodiscard]] std::expected<void, IsaError> write32(std::uint32_t address, std::uint32_t value);

  // Bulk access, for loading images and dumping memory. No alignment rule.
  [[nodiscard]] std::expected<void, IsaError> write(std::uint32_t address,
                                                    std::span<const std::uint8_t> bytes);
  [[nodiscard]] std::expected<void, IsaError> fill_zero(std::uint32_t address,
                                                        std::uint32_t length);
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, IsaError> read(std::uint32_t address,
                                                                        std::uint32_t length) const;

  // The allocated pages, merged into maximal ascending runs. Memory outside
  // them is zero.
  [[nodiscard]] std::vector<MemoryRange> allocated_ranges() const;
  [[nodiscard]] std::size_t allocated_pages() const;
  // Drops every page: all of memory reads as zero again.
  void clear();

  // Unchecked accessors for the interpreter, which has already proved the
  // address inside memory and aligned.
  // The page holding `address`, or null while nothing was written there. A
  // page, once there, stays where it is until `clear`.
  [[nodiscard]] const std::uint8_t* page_unchecked(std::uint32_t address) const {
    return page_at((address - tile_memory_base) / page_size);
  }
  [[nodiscard]] std::uint32_t load32_unchecked(std::uint32_t address) const {
    const std::uint8_t* page = page_at((address - tile_memory_base) / page_size);
    if (page == nullptr) return 0;
    return support::load_le32(page + (address % page_size));
  }
  [[nodiscard]] std::uint16_t load16_unchecked(std::uint32_t address) const {
    const std::uint8_t* page = page_at((address - tile_memory_base) / page_size);
    if (page == nullptr) return 0;
    return support::load_le16(page + (address % page_size));
  }
  void store32_unchecked(std::uint32_t address, std::uint32_t value) {
    support::store_le32(page_for_write(address) + (address % page_size), value);
  }
  void store16_unchecked(std::uint32_t address, std::uint16_t value) {
    support::store_le16(page_for_write(address) + (address % page_size), value);
  }

 private:
  struct PageTable {
    std::array<std::uint8_t*, table_pages> pages{};
  };
  static_assert(sizeof(PageTable) == page_size);

  // Page `index` (counted from tile_memory_base), or null when unallocated.
  [[nodiscard]] std::uint8_t* page_at(std::uint32_t index) const {
    const PageTable* table = tables_[index / table_pages];
    return table != nullptr ? table->pages[index % table_pages] : nullptr;
  }
  // The page holding `address`, allocated (zeroed) when missing.
  std::uint8_t* page_for_write(std::uint32_t address) {
    const std::uint32_t index = (address - tile_memory_base) / page_size;
    PageTable*& table = tables_[index / table_pages];
    if (table == nullptr) table = new (allocate()) PageTable{};
    std::uint8_t*& page = table->pages[index % table_pages];
    if (page == nullptr) {
      page = allocate();
      ++allocated_;
    }
    return page;
  }
  [[nodiscard]] std::uint8_t* allocate() const;
  void free(std::uint8_t* page) const;

  PageSource* source_ = nullptr;
  std::array<PageTable*, table_count> tables_{};
  // How many pages are allocated, tables not counted: clearing a memory that
  // holds nothing, as every tile's does when it first boots, then looks at
  // none of its tables.
  std::uint32_t allocated_ = 0;
};

}  // namespace ipu_isa
