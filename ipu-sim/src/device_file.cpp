// The device file: open, the lock, close, and the one shared mapping of the
// configuration BAR.

#include "device_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "card.hpp"
#include "ipu_sim/hardware.hpp"

namespace ipu_sim {

namespace {

// A descriptor number no real file of the process is likely to have; every
// call on it goes through this card anyway.
constexpr int device_fd = 1000;

using Kind = Transaction::Kind;

// 0 when no other process holds flock(2) on `path` (the lock is tried and
// given back at once), EWOULDBLOCK when one does, or the errno of the open.
int real_holder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno;
  int error = 0;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = errno;
  } else {
    (void)::flock(fd, LOCK_UN);
  }
  ::close(fd);
  return error;
}

}  // namespace

int DeviceFile::open(const char* path, int flags) {
  const std::string name = path == nullptr ? std::string() : std::string(path);
  auto fail = [&](int error) {
    card_.note(Kind::Open, 0, static_cast<std::uint32_t>(flags), -1,
               fmt::format("{} -> {}", name, std::strerror(error)));
    errno = error;
    return -1;
  };
  if (path == nullptr) return fail(EFAULT);
  if (const CallFailure* f = card_.failure_due(PlatformCall::Open)) return fail(f->error);
  if (name != path_) return fail(ENOENT);
  if (flags & O_DIRECTORY) return fail(ENOTDIR);
  if ((flags & O_CREAT) && (flags & O_EXCL)) return fail(EEXIST);
  // The kernel driver needs both directions: the mapping is read-write.
  if ((flags & O_ACCMODE) != O_RDWR) return fail(EACCES);
  if ((flags & O_CLOEXEC) == 0) {
    card_.diagnose("device file opened without O_CLOEXEC: child processes would inherit it");
  }
  // Several open files may exist; the lock decides which one drives the card.
  const int fd = device_fd + next_descriptor_++;
  descriptors_.push_back(fd);
  ++opens_;
  card_.note(Kind::Open, 0, static_cast<std::uint32_t>(flags), fd, name);
  return fd;
}

int DeviceFile::lock(int fd) {
  auto fail = [&](int error) {
    card_.note(Kind::Lock, 0, 0, -1, fmt::format("fd {} -> {}", fd, std::strerror(error)));
    errno = error;
    return -1;
  };
  if (std::find(descriptors_.begin(), descriptors_.end(), fd) == descriptors_.end()) {
    return fail(EBADF);
  }
  if (const CallFailure* f = card_.failure_due(PlatformCall::Lock)) return fail(f->error);
  if (owner_ == fd) {
    card_.note(Kind::Lock, 0, 0, 0, fmt::format("fd {} (held already)", fd));
    return 0;
  }
  if (owner_) return fail(EWOULDBLOCK);
  const Faults& faults = card_.faults;
  if (faults.held_until && card_.clock < *faults.held_until) return fail(EWOULDBLOCK);
  held_for_real_ = false;
  if (faults.locked_by) {
    if (const int error = real_holder(*faults.locked_by); error != 0) {
      held_for_real_ = error == EWOULDBLOCK;
      return fail(error);
    }
  }
  // A new holder has attached nothing yet; the mapping stays.
  owner_ = fd;
  attached_ = false;
  id_set_ = false;
  card_.note(Kind::Lock, 0, 0, 0, fmt::format("fd {}", fd));
  return 0;
}

int DeviceFile::check_driver(int fd, const char* call) {
  if (std::find(descriptors_.begin(), descriptors_.end(), fd) == descriptors_.end()) return EBADF;
  if (owner_ != fd) {
    card_.diagnose(fmt::format("{} on a descriptor that does not hold the device lock", call));
    return EBUSY;
  }
  return 0;
}

std::optional<bool> DeviceFile::release_descriptor(int fd) {
  const auto it = std::find(descriptors_.begin(), descriptors_.end(), fd);
  if (it == descriptors_.end()) return std::nullopt;
  // close(2) releases the descriptor, and its lock, even when it reports an
  // error.
  descriptors_.erase(it);
  ++closes_;
  if (owner_ != fd) return false;
  owner_.reset();
  attached_ = false;
  id_set_ = false;
  return true;
}

int DeviceFile::close_failed(int fd, int error) {
  card_.note(Kind::Close, 0, 0, -1, fmt::format("fd {} -> {}", fd, std::strerror(error)));
  errno = error;
  return -1;
}

int DeviceFile::closed(int fd) {
  card_.note(Kind::Close, 0, 0, 0, fmt::format("fd {}", fd));
  return 0;
}

void* DeviceFile::mmap(std::size_t length, int protection, int flags, int fd, off_t offset) {
  auto fail = [&](int error) {
    card_.note(
        Kind::Mmap, static_cast<std::uint64_t>(offset), length, -1,
        fmt::format("prot {:#x} flags {:#x} -> {}", protection, flags, std::strerror(error)));
    errno = error;
    return MAP_FAILED;
  };
  if (const CallFailure* f = card_.failure_due(PlatformCall::Mmap)) return fail(f->error);
  if (const int refused = check_driver(fd, "mmap"); refused != 0) return fail(refused);
  if (length == 0) return fail(EINVAL);
  // The BAR is shared with the card; a private copy would never reach it.
  if ((flags & MAP_TYPE) != MAP_SHARED) return fail(EINVAL);
  if (flags & MAP_FIXED) return fail(EINVAL);
  if (offset < 0 || offset % 4096 != 0) return fail(EINVAL);
  // The window is exactly the 512 KiB BAR from its start.
  if (offset != 0 || length != hw::window_bytes) return fail(EINVAL);
  if (protection & PROT_EXEC) return fail(EPERM);
  if ((protection & (PROT_READ | PROT_WRITE)) != (PROT_READ | PROT_WRITE)) return fail(EACCES);
  if (mapped_) return fail(EBUSY);
  mapped_ = true;
  ++window_maps_;
  card_.note(Kind::Mmap, 0, length, reinterpret_cast<std::intptr_t>(space_.base()),
             "configuration BAR");
  return space_.base();
}

int DeviceFile::munmap(void* address, std::size_t length) {
  auto fail = [&](int error) {
    card_.note(Kind::Munmap, reinterpret_cast<std::uintptr_t>(address), length, -1,
               std::strerror(error));
    errno = error;
    return -1;
  };
  if (address != space_.base() || length != hw::window_bytes || !mapped_) {
    card_.diagnose(
        fmt::format("munmap of {} bytes at {} is not the configuration window", length, address));
    return fail(EINVAL);
  }
  mapped_ = false;
  ++window_unmaps_;
  if (const CallFailure* f = card_.failure_due(PlatformCall::Munmap)) return fail(f->error);
  card_.note(Kind::Munmap, reinterpret_cast<std::uintptr_t>(address), length, 0,
             "configuration BAR");
  return 0;
}

int SimulatedC600::open(const char* path, int flags) { return card_->file.open(path, flags); }

int SimulatedC600::lock_exclusive(int fd) { return card_->file.lock(fd); }

int SimulatedC600::close(int fd) {
  Card& c = *card_;
  const std::optional<bool> held_lock = c.file.release_descriptor(fd);
  if (!held_lock) return c.file.close_failed(fd, EBADF);
  if (*held_lock) c.check_left_state();
  if (const CallFailure* f = c.context.failure_due(PlatformCall::Close)) {
    return c.file.close_failed(fd, f->error);
  }
  return c.file.closed(fd);
}

void* SimulatedC600::mmap(void* address, std::size_t length, int protection, int flags, int fd,
                          off_t offset) {
  (void)address;  // a hint only
  return card_->file.mmap(length, protection, flags, fd, offset);
}

int SimulatedC600::munmap(void* address, std::size_t length) {
  return card_->file.munmap(address, length);
}

}  // namespace ipu_sim
