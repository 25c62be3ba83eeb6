/*
 * Ties a host memory mapping and its attachment to a device to object lifetimes, so early returns
 * release both. The buffer prefers populated huge pages and falls back to a plain mapping of the
 * exact length. An attachment keeps only the device and index, not the memory, so it must be
 * destroyed before the buffer it was given.
 */
#include "ipu_driver/host_buffer.hpp"

#include <sys/mman.h>

#include <limits>
#include <utility>

#include "ipu_driver/ioctl.hpp"

namespace ipu_driver {

std::expected<HostBuffer, DriverError> HostBuffer::create(Platform& platform, std::size_t length) {
  // A fresh anonymous mapping is zero-filled by the kernel and every page is
  // faulted in before the buffer is handed out, so it starts out zero
  // without another pass over its 42 MB.
  const std::size_t huge = host_buffer_huge_page;
  // Rounding up adds huge - 1, which would wrap for lengths near the maximum; those and zero go
  // straight to the fallback, where a failed mapping is reported.
  if (length > 0 && length <= std::numeric_limits<std::size_t>::max() - (huge - 1)) {
    // A length of huge + 1 becomes 2 * huge, while exactly huge stays as it is.
    const std::size_t mapped = (length + huge - 1) / huge * huge;
    void* mapping = platform.map_anonymous(mapped, host_buffer_lazy_map_flags);
    if (mapping != MAP_FAILED) {
      // The huge-page advice comes first because populating faults the pages in, and the advice
      // guides how faults are served. If either call fails, the mapping is dropped and the
      // fallback tried.
      if (platform.advise_anonymous(mapping, mapped, MADV_HUGEPAGE) == 0 &&
          platform.advise_anonymous(mapping, mapped, MADV_POPULATE_WRITE) == 0) {
        // Keeps both lengths: unmapping needs the rounded one, users see the requested one.
        return HostBuffer(platform, {static_cast<std::uint8_t*>(mapping), mapped}, length);
      }
      (void)platform.unmap_anonymous(mapping, mapped);
    }
  }
  void* mapping = platform.map_anonymous(length, host_buffer_map_flags);
  if (mapping == MAP_FAILED) return std::unexpected(io_error("allocate pinned host buffer"));
  return HostBuffer(platform, {static_cast<std::uint8_t*>(mapping), length}, length);
}

// Emptying the source leaves its address null, so its destructor does not unmap the memory a
// second time.
HostBuffer::HostBuffer(HostBuffer&& other) noexcept
    : platform_(other.platform_),
      mapping_(std::exchange(other.mapping_, {})),
      size_(std::exchange(other.size_, 0)) {}

HostBuffer::~HostBuffer() {
  if (mapping_.address != nullptr) {
    (void)platform_->unmap_anonymous(mapping_.address, mapping_.length);
  }
}

std::expected<BufferAttachment, DriverError> BufferAttachment::create(const Device& device,
                                                                      std::uint32_t index,
                                                                      void* address,
                                                                      std::size_t length) {
  // The guard exists only after a successful attach, so a failed one is never detached.
  if (auto attached = device.attach_buffer(index, address, length); !attached) {
    return std::unexpected(std::move(attached.error()));
  }
  return BufferAttachment(device, index);
}

BufferAttachment::BufferAttachment(BufferAttachment&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)), index_(other.index_) {}

BufferAttachment::~BufferAttachment() {
  if (device_ != nullptr) device_->detach_buffer(index_);
}

}  // namespace ipu_driver
