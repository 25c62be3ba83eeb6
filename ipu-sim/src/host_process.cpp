// The host process's side of the platform: host buffer mappings, the advice
// on them, and the signal mask. Misuse fails with the errno Linux gives for
// it.

#include "host_process.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "card.hpp"

namespace ipu_sim {

using Kind = Transaction::Kind;

void* HostProcess::map(std::size_t length, int flags) {
  auto fail = [&](int error) {
    card_.note(Kind::MapAnonymous, 0, length, -1,
               fmt::format("flags {:#x} -> {}", flags, std::strerror(error)));
    errno = error;
    return MAP_FAILED;
  };
  if (const CallFailure* f = card_.failure_due(PlatformCall::MapAnonymous)) return fail(f->error);
  // A host buffer is private anonymous memory, pre-faulted or not; the
  // kernel driver could pin nothing else.
  constexpr int anonymous = MAP_PRIVATE | MAP_ANONYMOUS;
  if (flags != anonymous && flags != (anonymous | MAP_POPULATE)) {
    card_.diagnose(fmt::format("host buffer mapped with flags {:#x}", flags));
    return fail(EINVAL);
  }
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (p == MAP_FAILED) {
    const int error = errno;
    return fail(error);
  }
  mappings_[reinterpret_cast<std::uintptr_t>(p)] =
      AnonymousMapping{length, (flags & MAP_POPULATE) != 0, false};
  ++maps_;
  card_.note(Kind::MapAnonymous, reinterpret_cast<std::uintptr_t>(p), length, 0,
             fmt::format("flags {:#x}", flags));
  return p;
}

int HostProcess::advise(void* address, std::size_t length, int advice) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  const char* name = advice == MADV_HUGEPAGE         ? "MADV_HUGEPAGE"
                     : advice == MADV_POPULATE_WRITE ? "MADV_POPULATE_WRITE"
                                                     : "unknown advice";
  auto fail = [&](int error) {
    card_.note(Kind::AdviseAnonymous, at, length, -1,
               fmt::format("{} -> {}", name, std::strerror(error)));
    errno = error;
    return -1;
  };
  if (const CallFailure* f = card_.failure_due(PlatformCall::AdviseAnonymous))
    return fail(f->error);
  // Advice covers part of one host buffer mapping, as madvise(2) of unmapped
  // memory fails with ENOMEM.
  auto it = mappings_.upper_bound(at);
  if (it == mappings_.begin()) return fail(ENOMEM);
  --it;
  AnonymousMapping& mapping = it->second;
  if (at - it->first >= mapping.length || length > mapping.length - (at - it->first)) {
    return fail(ENOMEM);
  }
  if (advice != MADV_HUGEPAGE && advice != MADV_POPULATE_WRITE) {
    card_.unknown(at, fmt::format("advice {} on a host buffer", advice));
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
  card_.note(Kind::AdviseAnonymous, at, length, 0, name);
  return 0;
}

int HostProcess::check_unmap(void* address, std::size_t length) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  auto fail = [&](int error) {
    card_.note(Kind::UnmapAnonymous, at, length, -1, std::strerror(error));
    errno = error;
    return -1;
  };
  auto it = mappings_.find(at);
  if (it == mappings_.end() || it->second.length != length) {
    card_.diagnose(
        fmt::format("unmap of {} bytes at {:#x} is not a host buffer mapping", length, at));
    return fail(EINVAL);
  }
  if (const CallFailure* f = card_.failure_due(PlatformCall::UnmapAnonymous)) {
    // The injected failure leaves the mapping in place.
    return fail(f->error);
  }
  return 0;
}

int HostProcess::unmap(void* address, std::size_t length) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  ::munmap(address, length);
  mappings_.erase(at);
  ++unmaps_;
  card_.note(Kind::UnmapAnonymous, at, length, 0, "");
  return 0;
}

HostProcess::Found HostProcess::find(std::uint64_t address, std::size_t size) const {
  Found found;
  for (const auto& [start, mapping] : mappings_) {
    if (address >= start && address - start < mapping.length &&
        size <= mapping.length - (address - start)) {
      found = Found{&mapping, start};
    }
  }
  return found;
}

int HostProcess::signal_mask(int how, const sigset_t* set, sigset_t* old_set) {
  if (const CallFailure* f = card_.failure_due(PlatformCall::SignalMask)) {
    card_.note(Kind::SignalMask, static_cast<std::uint32_t>(how), 0, f->error,
               std::strerror(f->error));
    return f->error;
  }
  if (how != SIG_BLOCK && how != SIG_UNBLOCK && how != SIG_SETMASK) {
    card_.note(Kind::SignalMask, static_cast<std::uint32_t>(how), 0, EINVAL, std::strerror(EINVAL));
    return EINVAL;
  }
  // The mask is kept here rather than applied: a simulated card raises no
  // interrupts, and a test process keeps its signals.
  if (old_set != nullptr) *old_set = signal_mask_;
  if (set != nullptr) {
    for (int sig = 1; sig < NSIG; ++sig) {
      // As for the kernel, these two cannot be blocked.
      if (sig == SIGKILL || sig == SIGSTOP) continue;
      const bool in_set = sigismember(set, sig) == 1;
      if (how == SIG_SETMASK) {
        if (in_set) sigaddset(&signal_mask_, sig);
        else sigdelset(&signal_mask_, sig);
      } else if (in_set) {
        if (how == SIG_BLOCK) sigaddset(&signal_mask_, sig);
        else sigdelset(&signal_mask_, sig);
      }
    }
  }
  card_.note(Kind::SignalMask, static_cast<std::uint32_t>(how), 0, 0, "");
  return 0;
}


void* SimulatedC600::map_anonymous(std::size_t length, int flags) {
  return card_->host.map(length, flags);
}

int SimulatedC600::advise_anonymous(void* address, std::size_t length, int advice) {
  return card_->host.advise(address, length, advice);
}

int SimulatedC600::unmap_anonymous(void* address, std::size_t length) {
  Card& c = *card_;
  if (const int refused = c.host.check_unmap(address, length); refused != 0) return refused;
  // The kernel driver reads pinned pages no longer once they are gone.
  c.driver.host_memory_unmapped(reinterpret_cast<std::uintptr_t>(address), length);
  return c.host.unmap(address, length);
}

int SimulatedC600::signal_mask(int how, const sigset_t* set, sigset_t* old_set) {
  return card_->host.signal_mask(how, set, old_set);
}

}  // namespace ipu_sim
