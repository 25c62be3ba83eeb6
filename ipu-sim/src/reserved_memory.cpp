#include "reserved_memory.hpp"

#include <sys/mman.h>

#include <new>

namespace ipu_sim {

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

}  // namespace

ReservedMemory::ReservedMemory(std::size_t bytes, Pages pages) : bytes_(bytes) {
  // One huge page more than asked, so that the usable part can start on a
  // huge-page boundary.
  mapped_ = bytes + huge_page;
  void* p = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  mapping_ = static_cast<std::uint8_t*>(p);
  const auto address = reinterpret_cast<std::uintptr_t>(p);
  data_ = mapping_ + ((huge_page - address % huge_page) % huge_page);
  // Where the kernel offers no huge pages the advice is refused and the
  // memory is faulted in base pages, as any other.
  if (pages == Pages::Huge) (void)::madvise(data_, bytes_, MADV_HUGEPAGE);
}

ReservedMemory::~ReservedMemory() { ::munmap(mapping_, mapped_); }

}  // namespace ipu_sim
