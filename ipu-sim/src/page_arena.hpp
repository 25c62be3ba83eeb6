#pragma once
// The pages of every tile memory of one card, handed out in order from one
// reservation: a run of 1472 tiles touches only a few pages per tile, and
// a heap allocation and a kernel fault for each of them cost more than the
// rest of the card's side of the load. Pages given back are zeroed and
// handed out again first, so a card that is reset and loaded again reuses
// the pages its last run touched.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ipu_isa/memory.hpp"
#include "reserved_memory.hpp"

namespace ipu_sim {

class PageArena final : public ipu_isa::PageSource {
 public:
  // Room for `pages` pages in use at once; beyond that pages come from the
  // heap.
  explicit PageArena(std::size_t pages);

  [[nodiscard]] std::uint8_t* acquire() override;
  void release(std::uint8_t* page) override;

 private:
  [[nodiscard]] bool owns(const std::uint8_t* page) const;

  ReservedMemory memory_;
  std::size_t pages_;
  std::size_t next_ = 0;             // pages handed out fresh so far
  std::vector<std::uint8_t*> free_;  // zeroed
};

}  // namespace ipu_sim
