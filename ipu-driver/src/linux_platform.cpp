// The real operating system behind the Platform seam: each member is the one
// system call it names, so errno is exactly what the call left.

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "ipu_driver/ioctl.hpp"
#include "ipu_driver/platform.hpp"

namespace ipu_driver {

int LinuxPlatform::open(const char* path, int flags) { return ::open(path, flags); }

int LinuxPlatform::close(int fd) { return ::close(fd); }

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

void* LinuxPlatform::map_anonymous(std::size_t length) {
  return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, host_buffer_map_flags, -1, 0);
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

Platform& linux_platform() {
  static LinuxPlatform platform;
  return platform;
}

}  // namespace ipu_driver
