// The real operating system behind the Platform seam: each member is the one
// system call it names, so errno is exactly what the call left.

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <utility>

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

void LinuxPlatform::sleep_for(std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) return;
  timespec request{};
  request.tv_sec = static_cast<time_t>(duration.count() / 1'000'000'000);
  request.tv_nsec = static_cast<long>(duration.count() % 1'000'000'000);
  // A signal may cut the sleep short; sleep the remainder so that polls keep
  // their spacing. Errno is kept as the caller had it.
  const int saved = errno;
  timespec remaining{};
  while (::nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
  errno = saved;
}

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
