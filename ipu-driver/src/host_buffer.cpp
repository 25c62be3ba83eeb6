#include "ipu_driver/host_buffer.hpp"

#include <sys/mman.h>

#include <utility>

namespace ipu_driver {

std::expected<HostBuffer, DriverError> HostBuffer::create(Platform& platform,
                                                          std::size_t length) {
  void* mapping = platform.map_anonymous(length);
  if (mapping == MAP_FAILED) return std::unexpected(io_error("allocate pinned host buffer"));
  // A fresh anonymous mapping is zero-filled by the kernel and the platform
  // has already faulted every page in, so the buffer starts out zero without
  // another pass over its 42 MB.
  return HostBuffer(platform, static_cast<std::uint8_t*>(mapping), length);
}

HostBuffer::HostBuffer(HostBuffer&& other) noexcept
    : platform_(other.platform_),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

HostBuffer::~HostBuffer() {
  if (data_ != nullptr) (void)platform_->unmap_anonymous(data_, size_);
}

std::expected<BufferAttachment, DriverError> BufferAttachment::create(const Device& device,
                                                                      std::uint32_t index,
                                                                      void* address,
                                                                      std::size_t length) {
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
