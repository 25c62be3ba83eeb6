// The device file "/dev/ipuN" and the host side of the platform: open and
// close, the one shared mapping of the configuration BAR, host-buffer
// mappings and the signal mask. Misuse fails with the errno a Linux kernel
// driver gives for it.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "ipu_sim/hardware.hpp"
#include "state.hpp"

namespace ipu_sim {

namespace {

// A descriptor number no real file of the process is likely to have; every
// call on it goes through this card anyway.
constexpr int device_fd = 1000;

using Kind = Transaction::Kind;

}  // namespace

int SimulatedC600::open(const char* path, int flags) {
  State& s = *state_;
  const std::string name = path == nullptr ? std::string() : std::string(path);
  auto fail = [&](int error) {
    s.note(Kind::Open, 0, static_cast<std::uint32_t>(flags), -1,
           fmt::format("{} -> {}", name, std::strerror(error)));
    errno = error;
    return -1;
  };
  if (path == nullptr) return fail(EFAULT);
  if (const CallFailure* f = s.failure_due(PlatformCall::Open)) return fail(f->error);
  if (name != s.path) return fail(ENOENT);
  if (flags & O_DIRECTORY) return fail(ENOTDIR);
  if ((flags & O_CREAT) && (flags & O_EXCL)) return fail(EEXIST);
  // The kernel driver needs both directions: the mapping is read-write.
  if ((flags & O_ACCMODE) != O_RDWR) return fail(EACCES);
  if ((flags & O_CLOEXEC) == 0) {
    s.diagnose("device file opened without O_CLOEXEC: child processes would inherit it");
  }
  // Several open files may exist; the lock decides which one drives the card.
  const int fd = device_fd + s.next_descriptor++;
  s.descriptors.push_back(fd);
  ++s.release.opens;
  s.release.device_open = true;
  s.note(Kind::Open, 0, static_cast<std::uint32_t>(flags), fd, name);
  return fd;
}

namespace {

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

int SimulatedC600::lock_exclusive(int fd) {
  State& s = *state_;
  auto fail = [&](int error) {
    s.note(Kind::Lock, 0, 0, -1, fmt::format("fd {} -> {}", fd, std::strerror(error)));
    errno = error;
    return -1;
  };
  if (std::find(s.descriptors.begin(), s.descriptors.end(), fd) == s.descriptors.end()) {
    return fail(EBADF);
  }
  if (const CallFailure* f = s.failure_due(PlatformCall::Lock)) return fail(f->error);
  if (s.file.open && s.file.fd == fd) {
    s.note(Kind::Lock, 0, 0, 0, fmt::format("fd {} (held already)", fd));
    return 0;
  }
  if (s.file.open) return fail(EWOULDBLOCK);
  if (s.faults.held_until && s.clock < *s.faults.held_until) return fail(EWOULDBLOCK);
  s.held_for_real = false;
  if (s.faults.locked_by) {
    if (const int error = real_holder(*s.faults.locked_by); error != 0) {
      s.held_for_real = error == EWOULDBLOCK;
      return fail(error);
    }
  }
  // The mapping outlives a close, as it does on Linux; the attach does not.
  const bool mapped = s.file.mapped;
  s.file = DeviceFile{};
  s.file.open = true;
  s.file.fd = fd;
  s.file.mapped = mapped;
  s.note(Kind::Lock, 0, 0, 0, fmt::format("fd {}", fd));
  return 0;
}

int SimulatedC600::State::check_driver(int fd, const char* call) {
  if (std::find(descriptors.begin(), descriptors.end(), fd) == descriptors.end()) return EBADF;
  if (!file.open || fd != file.fd) {
    diagnose(fmt::format("{} on a descriptor that does not hold the device lock", call));
    return EBUSY;
  }
  return 0;
}

int SimulatedC600::close(int fd) {
  State& s = *state_;
  auto fail = [&](int error) {
    s.note(Kind::Close, 0, 0, -1, fmt::format("fd {} -> {}", fd, std::strerror(error)));
    errno = error;
    return -1;
  };
  const auto it = std::find(s.descriptors.begin(), s.descriptors.end(), fd);
  if (it == s.descriptors.end()) return fail(EBADF);
  // close(2) releases the descriptor, and its lock, even when it reports an
  // error.
  s.descriptors.erase(it);
  ++s.release.closes;
  s.release.device_open = !s.descriptors.empty();
  if (s.file.open && s.file.fd == fd) {
    s.file.open = false;
    s.file.fd = -1;
    s.file.attached = false;
    s.file.id_set = false;
    // A kernel driver's release detaches whatever the process left attached.
    if (!s.buffers.empty()) {
      s.diagnose_release(
          fmt::format("device closed with {} host buffer(s) still attached", s.buffers.size()));
    }
    s.check_left_state();
  }
  if (const CallFailure* f = s.failure_due(PlatformCall::Close)) return fail(f->error);
  s.note(Kind::Close, 0, 0, 0, fmt::format("fd {}", fd));
  return 0;
}

void* SimulatedC600::mmap(void* address, std::size_t length, int protection, int flags, int fd,
                          off_t offset) {
  State& s = *state_;
  auto fail = [&](int error) {
    s.note(Kind::Mmap, static_cast<std::uint64_t>(offset), length, -1,
           fmt::format("prot {:#x} flags {:#x} -> {}", protection, flags, std::strerror(error)));
    errno = error;
    return MAP_FAILED;
  };
  if (const CallFailure* f = s.failure_due(PlatformCall::Mmap)) return fail(f->error);
  if (const int refused = s.check_driver(fd, "mmap"); refused != 0) return fail(refused);
  if (length == 0) return fail(EINVAL);
  // The BAR is shared with the card; a private copy would never reach it.
  if ((flags & MAP_TYPE) != MAP_SHARED) return fail(EINVAL);
  if (flags & MAP_FIXED) return fail(EINVAL);
  if (offset < 0 || offset % 4096 != 0) return fail(EINVAL);
  // The window is exactly the 512 KiB BAR from its start.
  if (offset != 0 || length != hw::window_bytes) return fail(EINVAL);
  if (protection & PROT_EXEC) return fail(EPERM);
  if ((protection & (PROT_READ | PROT_WRITE)) != (PROT_READ | PROT_WRITE)) return fail(EACCES);
  if (s.file.mapped) return fail(EBUSY);
  (void)address;  // a hint only
  s.file.mapped = true;
  ++s.release.window_maps;
  s.release.window_mapped = true;
  s.note(Kind::Mmap, 0, length, reinterpret_cast<std::intptr_t>(s.window.data()),
         "configuration BAR");
  return s.window.data();
}

int SimulatedC600::munmap(void* address, std::size_t length) {
  State& s = *state_;
  auto fail = [&](int error) {
    s.note(Kind::Munmap, reinterpret_cast<std::uintptr_t>(address), length, -1,
           std::strerror(error));
    errno = error;
    return -1;
  };
  if (address != s.window.data() || length != hw::window_bytes || !s.file.mapped) {
    s.diagnose(
        fmt::format("munmap of {} bytes at {} is not the configuration window", length, address));
    return fail(EINVAL);
  }
  s.file.mapped = false;
  ++s.release.window_unmaps;
  s.release.window_mapped = false;
  if (const CallFailure* f = s.failure_due(PlatformCall::Munmap)) return fail(f->error);
  s.note(Kind::Munmap, reinterpret_cast<std::uintptr_t>(address), length, 0, "configuration BAR");
  return 0;
}

void* SimulatedC600::map_anonymous(std::size_t length, int flags) {
  State& s = *state_;
  auto fail = [&](int error) {
    s.note(Kind::MapAnonymous, 0, length, -1,
           fmt::format("flags {:#x} -> {}", flags, std::strerror(error)));
    errno = error;
    return MAP_FAILED;
  };
  if (const CallFailure* f = s.failure_due(PlatformCall::MapAnonymous)) return fail(f->error);
  // A host buffer is private anonymous memory, pre-faulted or not; the
  // kernel driver could pin nothing else.
  constexpr int anonymous = MAP_PRIVATE | MAP_ANONYMOUS;
  if (flags != anonymous && flags != (anonymous | MAP_POPULATE)) {
    s.diagnose(fmt::format("host buffer mapped with flags {:#x}", flags));
    return fail(EINVAL);
  }
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (p == MAP_FAILED) {
    const int error = errno;
    return fail(error);
  }
  s.anonymous[reinterpret_cast<std::uintptr_t>(p)] =
      State::AnonymousMapping{length, (flags & MAP_POPULATE) != 0, false};
  ++s.release.anonymous_maps;
  s.release.anonymous_mappings = static_cast<std::uint32_t>(s.anonymous.size());
  s.note(Kind::MapAnonymous, reinterpret_cast<std::uintptr_t>(p), length, 0,
         fmt::format("flags {:#x}", flags));
  return p;
}

int SimulatedC600::advise_anonymous(void* address, std::size_t length, int advice) {
  State& s = *state_;
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  const char* name = advice == MADV_HUGEPAGE         ? "MADV_HUGEPAGE"
                     : advice == MADV_POPULATE_WRITE ? "MADV_POPULATE_WRITE"
                                                     : "unknown advice";
  auto fail = [&](int error) {
    s.note(Kind::AdviseAnonymous, at, length, -1,
           fmt::format("{} -> {}", name, std::strerror(error)));
    errno = error;
    return -1;
  };
  if (const CallFailure* f = s.failure_due(PlatformCall::AdviseAnonymous)) return fail(f->error);
  // Advice covers part of one host buffer mapping, as madvise(2) of unmapped
  // memory fails with ENOMEM.
  auto it = s.anonymous.upper_bound(at);
  if (it == s.anonymous.begin()) return fail(ENOMEM);
  --it;
  State::AnonymousMapping& mapping = it->second;
  if (at - it->first >= mapping.length || length > mapping.length - (at - it->first)) {
    return fail(ENOMEM);
  }
  if (advice != MADV_HUGEPAGE && advice != MADV_POPULATE_WRITE) {
    s.unknown(at, fmt::format("advice {} on a host buffer", advice));
    return fail(EINVAL);
  }
  // The host buffer is the process's own memory: the advice is real.
  if (::madvise(address, length, advice) != 0) {
    const int error = errno;
    return fail(error);
  }
  if (advice == MADV_HUGEPAGE) mapping.huge_pages = true;
  if (advice == MADV_POPULATE_WRITE && at == it->first && length == mapping.length) {
    mapping.populated = true;
  }
  s.note(Kind::AdviseAnonymous, at, length, 0, name);
  return 0;
}

int SimulatedC600::unmap_anonymous(void* address, std::size_t length) {
  State& s = *state_;
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  auto fail = [&](int error) {
    s.note(Kind::UnmapAnonymous, at, length, -1, std::strerror(error));
    errno = error;
    return -1;
  };
  auto it = s.anonymous.find(at);
  if (it == s.anonymous.end() || it->second.length != length) {
    s.diagnose(fmt::format("unmap of {} bytes at {:#x} is not a host buffer mapping", length, at));
    return fail(EINVAL);
  }
  if (const CallFailure* f = s.failure_due(PlatformCall::UnmapAnonymous)) {
    // The injected failure leaves the mapping in place.
    return fail(f->error);
  }
  for (auto& [index, buffer] : s.buffers) {
    if (buffer.address >= at && buffer.address - at < length) {
      s.diagnose_release(
          fmt::format("host buffer {} unmapped while still attached to the card", index));
      buffer.unmapped = true;
    }
  }
  ::munmap(address, length);
  s.anonymous.erase(it);
  ++s.release.anonymous_unmaps;
  s.release.anonymous_mappings = static_cast<std::uint32_t>(s.anonymous.size());
  s.note(Kind::UnmapAnonymous, at, length, 0, "");
  return 0;
}

int SimulatedC600::signal_mask(int how, const sigset_t* set, sigset_t* old_set) {
  State& s = *state_;
  if (const CallFailure* f = s.failure_due(PlatformCall::SignalMask)) {
    s.note(Kind::SignalMask, static_cast<std::uint32_t>(how), 0, f->error, std::strerror(f->error));
    return f->error;
  }
  if (how != SIG_BLOCK && how != SIG_UNBLOCK && how != SIG_SETMASK) {
    s.note(Kind::SignalMask, static_cast<std::uint32_t>(how), 0, EINVAL, std::strerror(EINVAL));
    return EINVAL;
  }
  // The mask is kept here rather than applied: a simulated card raises no
  // interrupts, and a test process keeps its signals.
  if (old_set != nullptr) *old_set = s.signal_mask;
  if (set != nullptr) {
    for (int sig = 1; sig < NSIG; ++sig) {
      // As for the kernel, these two cannot be blocked.
      if (sig == SIGKILL || sig == SIGSTOP) continue;
      const bool in_set = sigismember(set, sig) == 1;
      if (how == SIG_SETMASK) {
        if (in_set) sigaddset(&s.signal_mask, sig);
        else sigdelset(&s.signal_mask, sig);
      } else if (in_set) {
        if (how == SIG_BLOCK) sigaddset(&s.signal_mask, sig);
        else sigdelset(&s.signal_mask, sig);
      }
    }
  }
  s.note(Kind::SignalMask, static_cast<std::uint32_t>(how), 0, 0, "");
  return 0;
}

}  // namespace ipu_sim
