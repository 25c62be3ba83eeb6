#pragma once
// An owned file descriptor: closed when it goes, on every path.

#include <sys/stat.h>

#include <expected>
#include <utility>

#include "support/error.hpp"

namespace support {

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor over; this one is then empty.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes it now. A close failure after a read cannot lose data, so it is
  // not reported; a writer closes with close(), which reports it.
  void reset();
  // Closes it now and reports a failure, which after a write can mean lost
  // data.
  [[nodiscard]] std::expected<void, IoError> close();

  // What the descriptor is open on (fstat).
  [[nodiscard]] std::expected<struct stat, IoError> status() const;

 private:
  int fd_ = -1;
};

}  // namespace support
