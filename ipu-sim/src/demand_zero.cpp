#include "demand_zero.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <new>
#include <utility>

namespace ipu_sim {

DemandZeroWords::DemandZeroWords(std::size_t count) : bytes_(count * sizeof(std::uint32_t)) {
  void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  words_ = static_cast<std::uint32_t*>(p);
}

DemandZeroWords::~DemandZeroWords() {
  if (words_ != nullptr) ::munmap(words_, bytes_);
}

DemandZeroWords::DemandZeroWords(DemandZeroWords&& other) noexcept
    : words_(std::exchange(other.words_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

DemandZeroWords& DemandZeroWords::operator=(DemandZeroWords&& other) noexcept {
  std::swap(words_, other.words_);
  std::swap(bytes_, other.bytes_);
  return *this;
}

void DemandZeroWords::clear() {
  // A private anonymous mapping reads as zero again after MADV_DONTNEED;
  // where the kernel refuses, the words are cleared by hand.
  if (words_ == nullptr) return;
  if (::madvise(words_, bytes_, MADV_DONTNEED) != 0) {
    std::fill_n(words_, bytes_ / sizeof(std::uint32_t), 0u);
  }
}

}  // namespace ipu_sim
