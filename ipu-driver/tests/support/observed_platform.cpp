/*
 * Sits between the driver and another Platform, recording calls and forwarding them to `inner_`,
 * whose results it returns unchanged. Register accesses are recorded as offsets from `window_`,
 * the address of the last successful mapping, so a mapping must come before the first access.
 * Listing devices and changing the signal mask are forwarded without a record. The query methods
 * filter the recorded lists.
 */
#include "observed_platform.hpp"

#include <sys/mman.h>

namespace ipu_driver_test {

std::vector<std::string> ObservedPlatform::call_names() const {
  std::vector<std::string> out;
  for (const FakePlatform::Call& c : calls) out.push_back(c.name);
  return out;
}

std::vector<Access> ObservedPlatform::writes() const {
  std::vector<Access> out;
  for (const Access& a : accesses) {
    if (a.write) out.push_back(a);
  }
  return out;
}

std::vector<Access> ObservedPlatform::writes_to(ipu_driver::RegisterOffset offset) const {
  std::vector<Access> out;
  for (const Access& a : accesses) {
    if (a.write && a.offset == offset) out.push_back(a);
  }
  return out;
}

int ObservedPlatform::reads_of(ipu_driver::RegisterOffset offset) const {
  int count = 0;
  for (const Access& a : accesses) count += !a.write && a.offset == offset;
  return count;
}

std::vector<unsigned long> ObservedPlatform::requests() const {
  std::vector<unsigned long> out;
  for (const IoctlCall& c : ioctls) out.push_back(c.request);
  return out;
}

// Clears the records only. The window address and the inner platform stay, so a device already
// open can go on being observed.
void ObservedPlatform::forget() {
  calls.clear();
  open_flags.clear();
  accesses.clear();
  ioctls.clear();
  sleeps.clear();
}

int ObservedPlatform::open(const char* path, int flags) {
  // Recorded before forwarding, here and in the other calls, so a call that fails is listed too.
  call("open");
  open_flags.push_back(flags);
  return inner_->open(path, flags);
}

int ObservedPlatform::close(int fd) {
  call("close");
  return inner_->close(fd);
}

int ObservedPlatform::lock_exclusive(int fd) {
  call("lock");
  return inner_->lock_exclusive(fd);
}

int ObservedPlatform::list_devices(std::vector<std::string>& paths) {
  return inner_->list_devices(paths);
}

ipu_driver::Platform& ObservedPlatform::device_platform(std::string_view path) {
  // Later calls go to the platform the inner one names for this path. Returning this object
  // instead of that platform keeps the observer in between; otherwise the device's calls would
  // pass unrecorded.
  inner_ = &inner_->device_platform(path);
  return *this;
}

void* ObservedPlatform::mmap(void* address, std::size_t length, int protection, int flags, int fd,
                             off_t offset) {
  call("mmap");
  void* window = inner_->mmap(address, length, protection, flags, fd, offset);
  // A failed mapping keeps the earlier base, since offsets taken from MAP_FAILED would mean
  // nothing.
  if (window != MAP_FAILED) window_ = reinterpret_cast<std::uintptr_t>(window);
  return window;
}

int ObservedPlatform::munmap(void* address, std::size_t length) {
  call("munmap");
  return inner_->munmap(address, length);
}

ipu_driver::RegisterOffset ObservedPlatform::offset_of(
    const volatile std::uint32_t* address) const {
  return ipu_driver::RegisterOffset(
      static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address) - window_));
}

std::uint32_t ObservedPlatform::load32(const volatile std::uint32_t* address) {
  // A read is forwarded first because its value is not known before; a write is recorded first, so
  // it is already listed when the inner platform acts on it.
  const std::uint32_t value = inner_->load32(address);
  accesses.push_back({false, offset_of(address), value});
  return value;
}

void ObservedPlatform::store32(volatile std::uint32_t* address, std::uint32_t value) {
  accesses.push_back({true, offset_of(address), value});
  inner_->store32(address, value);
}

int ObservedPlatform::ioctl(int fd, unsigned long request, std::uintptr_t argument) {
  // Only the raw argument is kept. Where it is an address, what it points to may have changed or
  // gone when a test looks.
  ioctls.push_back({request, argument});
  // Using the fake's own formatter gives both platforms the same name for a request.
  call(FakePlatform::ioctl_call(request));
  return inner_->ioctl(fd, request, argument);
}

void* ObservedPlatform::map_anonymous(std::size_t length, int flags) {
  call("map_anonymous");
  return inner_->map_anonymous(length, flags);
}

int ObservedPlatform::advise_anonymous(void* address, std::size_t length, int advice) {
  call("advise_anonymous");
  return inner_->advise_anonymous(address, length, advice);
}

int ObservedPlatform::unmap_anonymous(void* address, std::size_t length) {
  call("unmap_anonymous");
  return inner_->unmap_anonymous(address, length);
}

int ObservedPlatform::signal_mask(int how, const sigset_t* set, sigset_t* old_set) {
  return inner_->signal_mask(how, set, old_set);
}

int ObservedPlatform::sleep_for(std::chrono::nanoseconds duration) {
  // This is the duration asked for; a sleep that a stop signal cuts short is listed in full.
  sleeps.push_back(duration);
  return inner_->sleep_for(duration);
}

}  // namespace ipu_driver_test
