#pragma once
// The seam between the driver and the operating system. Everything the driver
// asks of the kernel, of the card's kernel driver and of the clock goes through
// a Platform. LinuxPlatform makes the real system calls; the simulated C600
// (ipu-sim) is a second implementation for tests, the demo and benchmarks.
//
// Every call behaves as the system call it stands for: a failure returns the
// same failure value and sets errno, so io_error reports a simulated failure
// exactly as it would a real one.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ipu_driver {

class Platform {
 public:
  virtual ~Platform() = default;

  // open(2): a descriptor, or -1 with errno.
  virtual int open(const char* path, int flags) = 0;
  // close(2). Closing a descriptor also drops its lock.
  virtual int close(int fd) = 0;
  // flock(2) with LOCK_EX | LOCK_NB on an open device file: 0, or -1 with
  // errno, EWOULDBLOCK while another open file of the device holds the lock.
  // Two probes never drive one card at once: the driver takes this right
  // after open and keeps it until it closes the descriptor. The lock belongs
  // to the open file, so it excludes other threads of the same process too.
  virtual int lock_exclusive(int fd) = 0;
  // The device files "/dev/ipuN" present, in ascending N: 0 with `paths`
  // filled, or -1 with errno when the device directory cannot be read.
  virtual int list_devices(std::vector<std::string>& paths) = 0;
  // The platform that serves the device file at `path`: every call of a
  // Device opened there, its clock included, goes to it. The operating
  // system serves every device itself; a host of simulated cards hands out
  // each card, so that each keeps its own clock.
  virtual Platform& device_platform(std::string_view path) = 0;
  // mmap(2) of the device file: the mapping, or MAP_FAILED with errno.
  virtual void* mmap(void* address, std::size_t length, int protection, int flags, int fd,
                     off_t offset) = 0;
  // munmap(2) of a mapping made by mmap.
  virtual int munmap(void* address, std::size_t length) = 0;
  // One volatile 32-bit load or store at an address inside the mapped window.
  virtual std::uint32_t load32(const volatile std::uint32_t* address) = 0;
  virtual void store32(volatile std::uint32_t* address, std::uint32_t value) = 0;
  // ioctl(2): the argument is either a value or the address of a record.
  virtual int ioctl(int fd, unsigned long request, std::uintptr_t argument) = 0;
  // mmap(2) of anonymous, private, read-write memory at an address of the
  // system's choice, `flags` being MAP_PRIVATE | MAP_ANONYMOUS, with
  // MAP_POPULATE to fault every page in before it returns: the mapping, or
  // MAP_FAILED with errno. Its pages read as zero, which the host buffer
  // relies on.
  virtual void* map_anonymous(std::size_t length, int flags) = 0;
  // madvise(2) over part of a mapping made by map_anonymous: 0, or -1 with
  // errno.
  virtual int advise_anonymous(void* address, std::size_t length, int advice) = 0;
  // munmap(2) of a mapping made by map_anonymous.
  virtual int unmap_anonymous(void* address, std::size_t length) = 0;
  // pthread_sigmask(3): returns 0 or an error number (it does not set errno).
  virtual int signal_mask(int how, const sigset_t* set, sigset_t* old_set) = 0;
  // The monotonic clock.
  virtual std::chrono::nanoseconds now() = 0;
  // Sleeps `duration` on the monotonic clock unless the process is asked to
  // stop: waits for one of the stop signals (SIGINT, SIGTERM, SIGHUP) with
  // `duration` as the time-out, as sigtimedwait(2). Returns 0 once the
  // duration has passed, or the number of the stop signal. Every wait of the
  // driver sleeps here, so a stop request ends whichever wait is running.
  //
  // The request is the process's, not the sleeping thread's: a signal
  // that one thread's sleep took is returned at once by every later sleep
  // of every thread (and by stop_signal), so that one signal stops all the
  // cards of a run. The stop signals are meant to be blocked in the calling
  // thread (block_device_interrupt_signals blocks them with every other);
  // a stop signal that is not takes its ordinary action.
  [[nodiscard]] virtual int sleep_for(std::chrono::nanoseconds duration) = 0;
  // The stop signal a sleep has taken so far, 0 when none has; it does not
  // wait and takes no signal itself.
  [[nodiscard]] virtual int stop_signal() = 0;
};

// The signals that ask a run to stop, in the order they are named.
inline constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
// The set of the stop signals, for sigtimedwait.
[[nodiscard]] sigset_t stop_signal_set();
// "SIGINT", "SIGTERM", "SIGHUP"; "signal N" for any other number.
[[nodiscard]] std::string signal_name(int signal);

// The real operating system.
class LinuxPlatform final : public Platform {
 public:
  int open(const char* path, int flags) override;
  int close(int fd) override;
  int lock_exclusive(int fd) override;
  int list_devices(std::vector<std::string>& paths) override;
  Platform& device_platform(std::string_view path) override;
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
  std::chrono::nanoseconds now() override;
  int sleep_for(std::chrono::nanoseconds duration) override;
  int stop_signal() override;
};

// The device files "{directory}/ipuN" (N decimal, without leading zeros) that
// are not directories, in ascending N: 0, or -1 with errno when `directory`
// cannot be read. LinuxPlatform lists "/dev" with it.
[[nodiscard]] int list_device_files(const std::string& directory, std::vector<std::string>& paths);

// The process-wide LinuxPlatform.
[[nodiscard]] Platform& linux_platform();

}  // namespace ipu_driver
