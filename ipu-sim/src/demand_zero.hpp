#pragma once
// Words that read as zero and cost memory only where they are written: a
// private anonymous mapping, whose pages the kernel supplies zeroed on first
// touch. A card's 512 KiB configuration window and its write counts are
// mostly never touched, so a new card costs none of their pages, and
// clear() hands back only the pages a run touched (MADV_DONTNEED), which a
// card reset relies on instead of zero-filling 1 MiB.

#include <cstddef>
#include <cstdint>

namespace ipu_sim {

class DemandZeroWords {
 public:
  // Throws std::bad_alloc when the kernel refuses the mapping, as new does.
  explicit DemandZeroWords(std::size_t count);
  ~DemandZeroWords();
  DemandZeroWords(DemandZeroWords&& other) noexcept;
  DemandZeroWords& operator=(DemandZeroWords&& other) noexcept;
  DemandZeroWords(const DemandZeroWords&) = delete;
  DemandZeroWords& operator=(const DemandZeroWords&) = delete;

  [[nodiscard]] std::uint32_t* data() { return words_; }
  [[nodiscard]] const std::uint32_t* data() const { return words_; }
  [[nodiscard]] std::uint32_t& operator[](std::size_t i) { return words_[i]; }
  [[nodiscard]] std::uint32_t operator[](std::size_t i) const { return words_[i]; }

  // Every word reads as zero again.
  void clear();

 private:
  std::uint32_t* words_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace ipu_sim
