#pragma once
// A small scripted Platform for the driver's unit tests: a plain register
// file behind the window, hooks on reads, writes and ioctls, and a virtual
// clock. The simulated C600 (ipu-sim) is the faithful card; this fake only
// lets a test see and steer single accesses.

#include <sys/mman.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ipu_driver/ioctl.hpp"
#include "ipu_driver/platform.hpp"
#include "ipu_driver/registers.hpp"

namespace ipu_driver_test {

struct Access {
  bool write = false;
  ipu_driver::RegisterOffset offset{0};
  std::uint32_t value = 0;
  friend bool operator==(const Access&, const Access&) = default;
};

struct IoctlCall {
  unsigned long request = 0;
  std::uintptr_t argument = 0;
};

class FakePlatform final : public ipu_driver::Platform {
 public:
  FakePlatform() : window_(ipu_driver::config_map_size / 4, 0) {}

  // --- Script -------------------------------------------------------------
  int open_errno = 0;  // open fails with this errno
  // The lock fails with this errno; with EWOULDBLOCK only until the clock
  // reaches `lock_free_at` (never, when that is unset).
  int lock_errno = 0;
  std::optional<std::chrono::nanoseconds> lock_free_at;
  // The device files list_devices reports, or its errno.
  std::vector<std::string> device_files{"/dev/ipu0"};
  int list_errno = 0;
  int mmap_errno = 0;
  // Result and errno of an ioctl request; requests not named return 0.
  struct IoctlResult {
    int result = 0;
    int error = 0;
  };
  std::map<unsigned long, IoctlResult> ioctl_results;
  // The word 0 the ICU answers with; nullopt leaves the answer untouched.
  std::optional<std::uint32_t> icu_answer = 0x4078020E;
  int signal_mask_result = 0;
  int map_anonymous_errno = 0;
  // Fails every map without MAP_POPULATE with this errno.
  int lazy_map_errno = 0;
  // Fails advice `advice_refused` with `advice_errno`.
  int advice_refused = -1;
  int advice_errno = EINVAL;
  // Called on every read with the offset and the stored value; returns the
  // value the read sees (the stored value is unchanged).
  std::function<std::uint32_t(ipu_driver::RegisterOffset offset, std::uint32_t stored)> on_read;
  // Called on every write before the value is stored; returning false keeps
  // the old value.
  std::function<bool(ipu_driver::RegisterOffset offset, std::uint32_t value)> on_write;
  // Virtual time each register access costs.
  std::chrono::nanoseconds access_cost{1000};
  // A stop signal arrives when the clock reaches `stop_at`: the sleep that
  // reaches it ends there and returns `stop`, as does every later one.
  std::optional<std::chrono::nanoseconds> stop_at;
  int stop = SIGTERM;

  // --- What happened -------------------------------------------------------
  std::vector<std::string> opened_paths;
  std::vector<int> open_flags;
  int closes = 0;
  int window_unmaps = 0;
  int anonymous_maps = 0;
  int anonymous_unmaps = 0;
  std::vector<IoctlCall> ioctls;
  std::vector<Access> accesses;
  std::vector<ipu_driver::MailboxMessage> mailbox_requests;
  std::vector<ipu_driver::AttachBufferData> attached;
  std::vector<std::uint32_t> secondary_ids;  // read at the request
  std::vector<std::uint64_t> detached;
  std::vector<std::chrono::nanoseconds> sleeps;
  // Device-file and mapping calls by name ("close", "munmap", "ioctl 0x...",
  // "unmap_anonymous"), each with the number of register accesses made
  // before it, to check the order of releases.
  struct Call {
    std::string name;
    std::size_t after_accesses = 0;
  };
  std::vector<Call> calls;
  // The anonymous mappings made, and the advice given, in order.
  struct AnonymousMap {
    std::size_t length = 0;
    int flags = 0;
  };
  std::vector<AnonymousMap> anonymous_map_calls;
  std::vector<int> advice;
  std::vector<std::size_t> unmapped_lengths;
  [[nodiscard]] std::vector<std::string> call_names() const;
  // The name `calls` gives an ioctl of `request`: "ioctl 0xc008ed0a".
  [[nodiscard]] static std::string ioctl_call(unsigned long request);
  bool record_accesses = true;

  [[nodiscard]] std::uint32_t& reg(ipu_driver::RegisterOffset offset) {
    return window_[offset.number() / 4];
  }
  [[nodiscard]] std::chrono::nanoseconds time() const { return now_; }
  [[nodiscard]] std::vector<Access> writes() const;
  [[nodiscard]] std::vector<Access> writes_to(ipu_driver::RegisterOffset offset) const;
  [[nodiscard]] int reads_of(ipu_driver::RegisterOffset offset) const;
  [[nodiscard]] std::vector<unsigned long> requests() const;

  // --- Platform -------------------------------------------------------------
  int open(const char* path, int flags) override;
  int close(int fd) override;
  int lock_exclusive(int fd) override;
  int list_devices(std::vector<std::string>& paths) override;
  ipu_driver::Platform& device_platform(std::string_view) override { return *this; }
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
  std::chrono::nanoseconds now() override { return now_; }
  int sleep_for(std::chrono::nanoseconds duration) override;
  int stop_signal() override { return taken_stop_; }

 private:
  [[nodiscard]] ipu_driver::RegisterOffset offset_of(const volatile std::uint32_t* address) const;

  std::vector<std::uint32_t> window_;
  std::chrono::nanoseconds now_{1'000'000'000};
  int taken_stop_ = 0;
};

inline constexpr int fake_fd = 7;

}  // namespace ipu_driver_test
