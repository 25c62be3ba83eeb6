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
  if (free_count_.load(std::memory_order_acquire) > 0) {
    const std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      std::uint8_t* page = free_.back();
      free_.pop_back();
      free_count_.store(free_.size(), std::memory_order_release);
      return page;
    }
  }
  // A fresh page of the reservation: the kernel supplies it zeroed.
  const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed);
  if (index < pages_) return memory_.data() + index * tile_page_size;
  return new std::uint8_t[tile_page_size]();
}

void PageArena::release(std::uint8_t* page) {
  if (!owns(page)) {
    delete[] page;
    return;
  }
  std::fill_n(page, tile_page_size, std::uint8_t{0});
  const std::lock_guard lock(mutex_);
  free_.push_back(page);
  free_count_.store(free_.size(), std::memory_order_release);
}

}  // namespace ipu_sim
