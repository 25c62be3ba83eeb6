/*
 * Hands out zeroed tile pages from one reservation and, once that is used up, from the heap;
 * release tells the two apart by address, so a page needs no tag.
 */
#include "page_arena.hpp"

#include <algorithm>

namespace ipu_sim {

using ipu_isa::tile_page_size;

PageArena::PageArena(std::size_t pages) : memory_(pages * tile_page_size), pages_(pages) {}

bool PageArena::owns(const std::uint8_t* page) const {
  const auto at = reinterpret_cast<std::uintptr_t>(page);
  const auto base = reinterpret_cast<std::uintptr_t>(memory_.data());
  return at >= base && at - base < memory_.size();
}

std::uint8_t* PageArena::acquire() {
  if (!free_.empty()) {
    std::uint8_t* page = free_.back();
    free_.pop_back();
    return page;
  }
  // A fresh page of the reservation: the kernel supplies it zeroed.
  if (next_ < pages_) return memory_.data() + next_++ * tile_page_size;
  return new std::uint8_t[tile_page_size]();
}

void PageArena::release(std::uint8_t* page) {
  if (!owns(page)) {
    delete[] page;
    return;
  }
  // acquire returns a recycled page as it is, so it must be zeroed before it joins free_.
  std::fill_n(page, tile_page_size, std::uint8_t{0});
  free_.push_back(page);
}

}  // namespace ipu_sim
