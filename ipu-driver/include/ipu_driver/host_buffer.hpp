#pragma once
// Host buffers the card reads from, and their attachment to the kernel
// driver for the lifetime of a load.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "ipu_driver/device.hpp"
#include "ipu_driver/error.hpp"
#include "ipu_driver/platform.hpp"

namespace ipu_driver {

// An anonymous, populated, zero-filled mapping; unmapped when dropped. It is
// backed by transparent huge pages where the kernel offers them (the mapping
// then extends to a whole number of them, beyond `size`), by pre-faulted
// base pages otherwise.
class HostBuffer {
 public:
  // `platform` must outlive the buffer.
  [[nodiscard]] static std::expected<HostBuffer, DriverError> create(Platform& platform,
                                                                     std::size_t length);

  HostBuffer(HostBuffer&& other) noexcept;
  HostBuffer& operator=(HostBuffer&&) = delete;
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  ~HostBuffer();

  [[nodiscard]] std::uint8_t* data() const { return mapping_.address; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::span<std::uint8_t> bytes_mut() const { return {mapping_.address, size_}; }

 private:
  // The mapping the buffer starts at; its length, which the unmap takes, may
  // run beyond the buffer's size to a whole number of huge pages.
  struct Mapping {
    std::uint8_t* address = nullptr;
    std::size_t length = 0;
  };

  HostBuffer(Platform& platform, Mapping mapping, std::size_t size)
      : platform_(&platform), mapping_(mapping), size_(size) {}

  Platform* platform_;
  Mapping mapping_;
  std::size_t size_;
};

// A host buffer registered with the kernel driver under `index`; dropping it
// issues the detach request. A failed attach yields no attachment.
class BufferAttachment {
 public:
  // `device` must outlive the attachment.
  [[nodiscard]] static std::expected<BufferAttachment, DriverError> create(const Device& device,
                                                                           std::uint32_t index,
                                                                           void* address,
                                                                           std::size_t length);

  BufferAttachment(BufferAttachment&& other) noexcept;
  BufferAttachment& operator=(BufferAttachment&&) = delete;
  BufferAttachment(const BufferAttachment&) = delete;
  BufferAttachment& operator=(const BufferAttachment&) = delete;
  ~BufferAttachment();

  [[nodiscard]] std::uint32_t index() const { return index_; }

 private:
  BufferAttachment(const Device& device, std::uint32_t index) : device_(&device), index_(index) {}

  const Device* device_;
  std::uint32_t index_;
};

}  // namespace ipu_driver
