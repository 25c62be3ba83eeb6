#pragma once
// Address space for memory that is mostly never touched: a private anonymous
// mapping without swap reservation, aligned to 2 MiB and, unless asked for
// base pages, advised to transparent huge pages, so that what is touched
// costs one kernel fault per huge page instead of one per 4 KiB page.
// Untouched bytes read as zero and cost nothing. Base pages suit memory of
// which only a few kilobytes are touched: the kernel zeroes a whole huge
// page on its first touch.

#include <cstddef>
#include <cstdint>

namespace ipu_sim {

class ReservedMemory {
 public:
  enum class Pages { Huge, Base };
  // Throws std::bad_alloc when the kernel refuses the mapping, as new does.
  explicit ReservedMemory(std::size_t bytes, Pages pages = Pages::Huge);
  ~ReservedMemory();
  ReservedMemory(const ReservedMemory&) = delete;
  ReservedMemory& operator=(const ReservedMemory&) = delete;

  [[nodiscard]] std::uint8_t* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return bytes_; }

 private:
  std::uint8_t* mapping_ = nullptr;
  std::size_t mapped_ = 0;
  std::uint8_t* data_ = nullptr;  // the first 2 MiB boundary of the mapping
  std::size_t bytes_ = 0;
};

}  // namespace ipu_sim
