/*
 * Stores tile memory sparsely, as tables of pages that come into being only when something is
 * written to them; an absent page reads as zeros. Single accesses check range and alignment and
 * then use the unchecked loads and stores, while block operations take any alignment and work page
 * by page. Pages and tables alike come from allocate() and return through free(), which use
 * source_ if there is one and the heap otherwise. allocated_ counts the pages, and clear() depends
 * on that count being exact.
 */
#include "ipu_isa/memory.hpp"

#include <algorithm>
#include <utility>

#include "support/bytes.hpp"

namespace ipu_isa {

namespace {

// Range is tested before alignment, so an address that fails both reports the range error. A width
// of 1 can never fail the alignment test.
[[nodiscard]] std::expected<void, IsaError> check(std::uint32_t address, std::uint32_t width) {
  if (!TileMemory::contains(address, width)) {
    return std::unexpected(IsaError::address_range(address, width));
  }
  if (address % width != 0) return std::unexpected(IsaError::alignment(address, width));
  return {};
}

// Whether `bytes` (at most a page) are all zero: eight bytes at a time,
// since most frames a load writes are zero payload over unallocated pages.
[[nodiscard]] bool all_zero(std::span<const std::uint8_t> bytes) {
  // Bits are only collected with OR, so byte order does not matter. Twenty bytes take two 8-byte
  // steps and four single ones.
  std::uint64_t seen = 0;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) seen |= support::load_le64(bytes.data() + i);
  for (; i < bytes.size(); ++i) seen |= bytes[i];
  return seen == 0;
}

}  // namespace

// The assignment starts with clear(), so the table and page count members must already be empty at
// this point.
TileMemory::TileMemory(const TileMemory& other) : source_(other.source_) { *this = other; }

TileMemory& TileMemory::operator=(const TileMemory& other) {
  if (this == &other) return *this;
  // The old pages must go back before source_ changes, or they would be released to the wrong
  // owner.
  clear();
  source_ = other.source_;
  for (std::uint32_t t = 0; t < table_count; ++t) {
    const PageTable* from = other.tables_[t];
    if (from == nullptr) continue;
    // A table lives in a block from allocate(), so PageTable must fit in one page. The braces null
    // its page pointers, which the loop relies on for the pages it skips.
    PageTable* to = tables_[t] = new (allocate()) PageTable{};
    for (std::uint32_t i = 0; i < table_pages; ++i) {
      if (from->pages[i] == nullptr) continue;
      to->pages[i] = allocate();
      std::copy_n(from->pages[i], page_size, to->pages[i]);
    }
  }
  allocated_ = other.allocated_;
  return *this;
}

// The source is copied and not taken away, so the moved-from memory is empty but can still
// allocate. Resetting its tables and count keeps the pages from being freed twice.
TileMemory::TileMemory(TileMemory&& other) noexcept
    : source_(other.source_),
      tables_(std::exchange(other.tables_, {})),
      allocated_(std::exchange(other.allocated_, 0)) {}

TileMemory& TileMemory::operator=(TileMemory&& other) noexcept {
  if (this == &other) return *this;
  clear();
  source_ = other.source_;
  tables_ = std::exchange(other.tables_, {});
  allocated_ = std::exchange(other.allocated_, 0);
  return *this;
}

// Held pages are handed back to source_ here, so a source must outlive each memory that uses it.
TileMemory::~TileMemory() { clear(); }

std::uint8_t* TileMemory::allocate() const {
  if (source_ != nullptr) return source_->acquire();
  return new std::uint8_t[page_size]();  // value-initialised: zero
}

// Has to take the same branch as the allocate() that supplied the block, so source_ may change
// only while no pages are held.
void TileMemory::free(std::uint8_t* page) const {
  if (source_ != nullptr) {
    source_->release(page);
  } else {
    delete[] page;
  }
}

std::expected<std::uint8_t, IsaError> TileMemory::read8(std::uint32_t address) const {
  if (auto ok = check(address, 1); !ok) return std::unexpected(std::move(ok.error()));
  // The page index is counted from the base but the offset is taken from the plain address, which
  // agree only while the base is a multiple of page_size. The block operations below rely on this
  // too.
  const std::uint8_t* page = page_at((address - tile_memory_base) / page_size);
  return page != nullptr ? page[address % page_size] : std::uint8_t{0};
}

std::expected<std::uint16_t, IsaError> TileMemory::read16(std::uint32_t address) const {
  if (auto ok = check(address, 2); !ok) return std::unexpected(std::move(ok.error()));
  return load16_unchecked(address);
}

std::expected<std::uint32_t, IsaError> TileMemory::read32(std::uint32_t address) const {
  if (auto ok = check(address, 4); !ok) return std::unexpected(std::move(ok.error()));
  return load32_unchecked(address);
}

std::expected<void, IsaError> TileMemory::write8(std::uint32_t address, std::uint8_t value) {
  if (auto ok = check(address, 1); !ok) return ok;
  page_for_write(address)[address % page_size] = value;
  return {};
}

std::expected<void, IsaError> TileMemory::write16(std::uint32_t address, std::uint16_t value) {
  if (auto ok = check(address, 2); !ok) return ok;
  store16_unchecked(address, value);
  return {};
}

std::expected<void, IsaError> TileMemory::write32(std::uint32_t address, std::uint32_t value) {
  if (auto ok = check(address, 4); !ok) return ok;
  store32_unchecked(address, value);
  return {};
}

std::expected<void, IsaError> TileMemory::write(std::uint32_t address,
                                                std::span<const std::uint8_t> bytes) {
  // The whole range is checked first, so a write that fails the check changes nothing.
  if (!contains(address, bytes.size())) {
    return std::unexpected(IsaError::address_range(address, bytes.size()));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto at = static_cast<std::uint32_t>(address + done);
    // Each chunk ends at a page boundary at the latest. Ten bytes that start four short of a
    // boundary go as 4, then 6.
    const std::size_t chunk =
        std::min<std::size_t>(bytes.size() - done, page_size - at % page_size);
    const auto part = bytes.subspan(done, chunk);
    const std::uint8_t* slot = page_at((at - tile_memory_base) / page_size);
    // Zeros over an unallocated page change nothing a read can see, so images
    // with large zero-filled tails allocate nothing for them.
    if (slot != nullptr || !all_zero(part)) {
      std::copy(part.begin(), part.end(), page_for_write(at) + at % page_size);
    }
    done += chunk;
  }
  return {};
}

std::expected<void, IsaError> TileMemory::fill_zero(std::uint32_t address, std::uint32_t length) {
  if (!contains(address, length)) return std::unexpected(IsaError::address_range(address, length));
  std::uint32_t done = 0;
  while (done < length) {
    const std::uint32_t at = address + done;
    const std::uint32_t chunk = std::min(length - done, page_size - at % page_size);
    // An absent page already reads as zeros and is skipped, so clearing never allocates. Cleared
    // pages stay allocated.
    if (std::uint8_t* slot = page_at((at - tile_memory_base) / page_size)) {
      std::fill_n(slot + at % page_size, chunk, std::uint8_t{0});
    }
    done += chunk;
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, IsaError> TileMemory::read(std::uint32_t address,
                                                                    std::uint32_t length) const {
  if (!contains(address, length)) return std::unexpected(IsaError::address_range(address, length));
  // The vector starts zeroed, so an absent page needs no copy in the loop.
  std::vector<std::uint8_t> out(length);
  std::uint32_t done = 0;
  while (done < length) {
    const std::uint32_t at = address + done;
    const std::uint32_t chunk = std::min(length - done, page_size - at % page_size);
    if (const std::uint8_t* slot = page_at((at - tile_memory_base) / page_size)) {
      std::copy_n(slot + at % page_size, chunk, out.data() + done);
    }
    done += chunk;
  }
  return out;
}

std::vector<MemoryRange> TileMemory::allocated_ranges() const {
  std::vector<MemoryRange> ranges;
  for (std::uint32_t i = 0; i < page_count; ++i) {
    if (page_at(i) == nullptr) continue;
    const std::uint32_t address = tile_memory_base + i * page_size;
    // Pages are visited in address order, so comparing with the last range is enough to merge
    // neighbours. With pages 0, 1 and 3 present the result is one range of two pages and one of a
    // single page.
    if (!ranges.empty() && ranges.back().address + ranges.back().size == address) {
      ranges.back().size += page_size;
    } else {
      ranges.push_back({address, page_size});
    }
  }
  return ranges;
}

// Counts data pages only; the blocks that hold page tables are not included.
std::size_t TileMemory::allocated_pages() const { return allocated_; }

void TileMemory::clear() {
  // A table exists only once a page in it was allocated, so the walk stops
  // at the last table that holds a page.
  for (std::uint32_t t = 0; t < table_count && allocated_ != 0; ++t) {
    PageTable* table = std::exchange(tables_[t], nullptr);
    if (table == nullptr) continue;
    for (std::uint8_t* page : table->pages) {
      if (page == nullptr) continue;
      free(page);
      --allocated_;
    }
    // The table came from allocate() as raw bytes, so it goes back the same way and no destructor
    // runs.
    free(reinterpret_cast<std::uint8_t*>(table));
  }
}

}  // namespace ipu_isa
