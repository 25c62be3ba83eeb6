#pragma once
// A Platform that hands every call on to another and keeps what passed, the
// way the scripted fake keeps its own: the calls by name in order, the
// register accesses by offset with the value read or written, the requests
// and the sleeps. The tests that hold on every platform read back through
// it, so that the fake and the simulated card are seen by the same eyes.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "fake_platform.hpp"
#include "ipu_driver/platform.hpp"
#include "ipu_driver/registers.hpp"

namespace ipu_driver_test {

class ObservedPlatform final : public ipu_driver::Platform {
 public:
  explicit ObservedPlatform(ipu_driver::Platform& inner) : inner_(&inner) {}

  // What passed, as FakePlatform names it: calls "open", "lock", "mmap",
  // "munmap", "close", "ioctl 0x...", "map_anonymous", "advise_anonymous",
  // "unmap_anonymous", each with the number of accesses before it.
  std::vector<FakePlatform::Call> calls;
  std::vector<int> open_flags;
  std::vector<Access> accesses;
  std::vector<IoctlCall> ioctls;
  std::vector<std::chrono::nanoseconds> sleeps;

  [[nodiscard]] std::vector<std::string> call_names() const;
  [[nodiscard]] std::vector<Access> writes() const;
  [[nodiscard]] std::vector<Access> writes_to(ipu_driver::RegisterOffset offset) const;
  [[nodiscard]] int reads_of(ipu_driver::RegisterOffset offset) const;
  [[nodiscard]] std::vector<unsigned long> requests() const;
  // Forgets everything kept so far.
  void forget();
  // The configuration window the last mmap returned (0 before one).
  [[nodiscard]] std::uintptr_t window() const { return window_; }

  int open(const char* path, int flags) override;
  int close(int fd) override;
  int lock_exclusive(int fd) override;
  int list_devices(std::vector<std::string>& paths) override;
  ipu_driver::Platform& device_platform(std::string_view path) override;
  void* mmap(void* address, std::size_t length, int protection, int flags, int fd,
             off_t offset) override;
  int munmap(void* address, std::size_t length) override;
  std::uint32_t load32(const volatile std::uint32_t* address) override;
  void store32(volatile std::uint32_t* address, std::uint32_t value) override;
  int ioctl(int fd, unsigned long request, std::uintptr_t argument) override;
  void* map_anonymous(std::size_t length, int flags) override;
  int advise_anonymous(void* address, std::size_t length, int advice) override;
  int unmap_anonymous(void* address, std::size_t length) override;
  int signal_mask(int how, const sigset_t* set, sigset_t* old_set) override;
  std::chrono::nanoseconds now() override { return inner_->now(); }
  int sleep_for(std::chrono::nanoseconds duration) override;
  int stop_signal() override { return inner_->stop_signal(); }

 private:
  void call(std::string name) { calls.push_back({std::move(name), accesses.size()}); }
  [[nodiscard]] ipu_driver::RegisterOffset offset_of(const volatile std::uint32_t* address) const;

  ipu_driver::Platform* inner_;
  // The configuration window the last mmap returned: accesses are kept by
  // their offset from it.
  std::uintptr_t window_ = 0;
};

}  // namespace ipu_driver_test
