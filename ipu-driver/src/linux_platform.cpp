// The real operating system behind the Platform seam: each member is the one
// system call it names, so errno is exactly what the call left.

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <optional>
#include <utility>

#include "deadline.hpp"
#include "ipu_driver/ioctl.hpp"
#include "ipu_driver/platform.hpp"

namespace ipu_driver {

int LinuxPlatform::open(const char* path, int flags) { return ::open(path, flags); }

int LinuxPlatform::close(int fd) { return ::close(fd); }

int LinuxPlatform::lock_exclusive(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB); }

int LinuxPlatform::list_devices(std::vector<std::string>& paths) {
  return list_device_files("/dev", paths);
}

Platform& LinuxPlatform::device_platform(std::string_view) { return *this; }

void* LinuxPlatform::mmap(void* address, std::size_t length, int protection, int flags, int fd,
                          off_t offset) {
  return ::mmap(address, length, protection, flags, fd, offset);
}

int LinuxPlatform::munmap(void* address, std::size_t length) { return ::munmap(address, length); }

std::uint32_t LinuxPlatform::load32(const volatile std::uint32_t* address) { return *address; }

void LinuxPlatform::store32(volatile std::uint32_t* address, std::uint32_t value) {
  *address = value;
}

int LinuxPlatform::ioctl(int fd, unsigned long request, std::uintptr_t argument) {
  return ::ioctl(fd, request, argument);
}

void* LinuxPlatform::map_anonymous(std::size_t length, int flags) {
  return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, flags, -1, 0);
}

int LinuxPlatform::advise_anonymous(void* address, std::size_t length, int advice) {
  return ::madvise(address, length, advice);
}

int LinuxPlatform::unmap_anonymous(void* address, std::size_t length) {
  return ::munmap(address, length);
}

int LinuxPlatform::signal_mask(int how, const sigset_t* set, sigset_t* old_set) {
  return ::pthread_sigmask(how, set, old_set);
}

std::chrono::nanoseconds LinuxPlatform::now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

namespace {

// The stop request of the process: the first stop signal any thread's sleep
// took. sigtimedwait hands a process-directed signal to one thread only; the
// others learn of it here at their next sleep, or from the signal handed on
// to the process while they sleep.
std::atomic<int> taken_stop{0};

int take_stop(int signal) {
  int none = 0;
  taken_stop.compare_exchange_strong(none, signal);
  return taken_stop.load();
}

timespec timespec_of(std::chrono::nanoseconds duration) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(duration.count() / 1'000'000'000);
  t.tv_nsec = static_cast<long>(duration.count() % 1'000'000'000);
  return t;
}

}  // namespace

int LinuxPlatform::sleep_for(std::chrono::nanoseconds duration) {
  if (const int stop = taken_stop.load(); stop != 0) return stop;
  // Errno is kept as the caller had it: a poll reports the call it made,
  // never its sleep.
  const int saved = errno;
  const sigset_t set = stop_signal_set();
  std::chrono::nanoseconds remaining = std::max(duration, std::chrono::nanoseconds::zero());
  const std::chrono::nanoseconds end = detail::deadline_after(now(), remaining);
  int stop = 0;
  while (true) {
    // A zero time-out still takes a signal that is already pending.
    const timespec timeout = timespec_of(remaining);
    const int signal = ::sigtimedwait(&set, nullptr, &timeout);
    if (signal > 0) {
      stop = take_stop(signal);
      // Handed on to the process: a thread still in a long sleep of its own
      // wakes with it too and hands it on in turn, since a handler for the
      // signal makes the kernel wake only the thread it gives it to. The
      // signal stays blocked, so the one left pending at the end does nothing.
      ::kill(::getpid(), signal);
      break;
    }
    stop = taken_stop.load();
    // EAGAIN: the time has passed. EINTR: a handled signal outside the set
    // cut the wait short, and the rest of it is waited, so that polls keep
    // their spacing.
    if (errno != EINTR || stop != 0) break;
    const std::chrono::nanoseconds at = now();
    if (at >= end) break;
    remaining = end - at;
  }
  errno = saved;
  return stop;
}

int LinuxPlatform::stop_signal() { return taken_stop.load(); }

namespace {

// N of "ipuN", when the name is exactly that with N in decimal and without
// leading zeros ("ipu0", "ipu12"; not "ipu01", "ipu", "ipu1a").
std::optional<unsigned> device_number(std::string_view name) {
  constexpr std::string_view prefix = "ipu";
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = name.substr(prefix.size());
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  unsigned number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

}  // namespace

int list_device_files(const std::string& directory, std::vector<std::string>& paths) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return -1;
  std::vector<std::pair<unsigned, std::string>> found;
  while (true) {
    // readdir reports its failure only through errno.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const auto number = device_number(entry->d_name);
    if (!number) continue;
    std::string path = directory + "/" + entry->d_name;
    // stat follows links, as udev's aliases are; a directory is no device.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    found.emplace_back(*number, std::move(path));
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) {
    errno = error;
    return -1;
  }
  std::sort(found.begin(), found.end());
  paths.clear();
  for (auto& [number, path] : found) paths.push_back(std::move(path));
  return 0;
}

Platform& linux_platform() {
  static LinuxPlatform platform;
  return platform;
}

}  // namespace ipu_driver
