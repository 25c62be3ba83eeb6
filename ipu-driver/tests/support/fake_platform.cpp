/*
 * Answers the driver's system calls from a script and records what was asked. Register accesses go
 * to a plain vector, pass through the test's hooks and advance a virtual clock, which sleeps
 * advance too. Calls that fail by script set errno as the real ones do. Entries in `calls` carry
 * the number of accesses recorded so far, which places the two lists in one order. Anonymous maps
 * are the exception to the pretence: they are real memory.
 */
#include "fake_platform.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace ipu_driver_test {

std::vector<Access> FakePlatform::writes() const {
  std::vector<Access> out;
  for (const Access& a : accesses) {
    if (a.write) out.push_back(a);
  }
  return out;
}

std::vector<Access> FakePlatform::writes_to(ipu_driver::RegisterOffset offset) const {
  std::vector<Access> out;
  for (const Access& a : accesses) {
    if (a.write && a.offset == offset) out.push_back(a);
  }
  return out;
}

int FakePlatform::reads_of(ipu_driver::RegisterOffset offset) const {
  int count = 0;
  // The condition adds 1 for a matching read and 0 otherwise.
  for (const Access& a : accesses) count += !a.write && a.offset == offset;
  return count;
}

std::vector<unsigned long> FakePlatform::requests() const {
  std::vector<unsigned long> out;
  for (const IoctlCall& call : ioctls) out.push_back(call.request);
  return out;
}

std::vector<std::string> FakePlatform::call_names() const {
  std::vector<std::string> out;
  for (const Call& call : calls) out.push_back(call.name);
  return out;
}

int FakePlatform::open(const char* path, int flags) {
  calls.push_back({"open", accesses.size()});
  opened_paths.emplace_back(path);
  open_flags.push_back(flags);
  if (open_errno != 0) {
    errno = open_errno;
    return -1;
  }
  return fake_fd;
}

int FakePlatform::close(int) {
  calls.push_back({"close", accesses.size()});
  ++closes;
  return 0;
}

int FakePlatform::lock_exclusive(int) {
  calls.push_back({"lock", accesses.size()});
  // Clearing the error makes the release permanent: later attempts succeed as well.
  if (lock_errno == EWOULDBLOCK && lock_free_at && now_ >= *lock_free_at) lock_errno = 0;
  if (lock_errno != 0) {
    errno = lock_errno;
    return -1;
  }
  return 0;
}

int FakePlatform::list_devices(std::vector<std::string>& paths) {
  if (list_errno != 0) {
    errno = list_errno;
    return -1;
  }
  paths = device_files;
  return 0;
}

void* FakePlatform::mmap(void*, std::size_t, int, int, int, off_t) {
  calls.push_back({"mmap", accesses.size()});
  if (mmap_errno != 0) {
    errno = mmap_errno;
    return MAP_FAILED;
  }
  // The vector is never resized, so the pointer stays valid, and a second mapping shows the same
  // registers with their contents.
  return window_.data();
}

int FakePlatform::munmap(void*, std::size_t) {
  calls.push_back({"munmap", accesses.size()});
  ++window_unmaps;
  return 0;
}

ipu_driver::RegisterOffset FakePlatform::offset_of(const volatile std::uint32_t* address) const {
  return ipu_driver::RegisterOffset(
      static_cast<std::uint32_t>((reinterpret_cast<std::uintptr_t>(address) -
                                  reinterpret_cast<std::uintptr_t>(window_.data()))));
}

std::uint32_t FakePlatform::load32(const volatile std::uint32_t* address) {
  now_ += access_cost;
  const ipu_driver::RegisterOffset offset = offset_of(address);
  // Offsets are in bytes and the vector in words: offset 0x10 is element 4.
  std::uint32_t value = window_[offset.number() / 4];
  // The stored value was fetched before the hook runs, so a register the hook changes shows only
  // at the next read, unless the hook returns the new value itself.
  if (on_read) value = on_read(offset, value);
  if (record_accesses) accesses.push_back({false, offset, value});
  return value;
}

void FakePlatform::store32(volatile std::uint32_t* address, std::uint32_t value) {
  now_ += access_cost;
  const ipu_driver::RegisterOffset offset = offset_of(address);
  // Recorded before the hook decides, so a write the hook refuses is listed too.
  if (record_accesses) accesses.push_back({true, offset, value});
  if (!on_write || on_write(offset, value)) window_[offset.number() / 4] = value;
}

std::string FakePlatform::ioctl_call(unsigned long request) {
  return fmt::format("ioctl {:#x}", request);
}

int FakePlatform::ioctl(int, unsigned long request, std::uintptr_t argument) {
  ioctls.push_back({request, argument});
  calls.push_back({ioctl_call(request), accesses.size()});
  if (request == ipu_driver::ioctl::icu_mailbox) {
    const auto* record = reinterpret_cast<const ipu_driver::MailboxArgument*>(argument);
    // The record holds addresses as integers. The message is copied now, because the caller's
    // memory may have changed by the time the test looks.
    mailbox_requests.push_back(*reinterpret_cast<const ipu_driver::MailboxMessage*>(record->sent));
    if (icu_answer) {
      auto* response = reinterpret_cast<ipu_driver::MailboxMessage*>(record->received);
      // Only word 0 is written; the caller's other words stay as they were.
      response->words[0] = *icu_answer;
    }
  } else if (request == ipu_driver::ioctl::attach_host_buffer) {
    attached.push_back(*reinterpret_cast<const ipu_driver::AttachBufferData*>(argument));
  } else if (request == ipu_driver::ioctl::set_secondary_ipu_id) {
    secondary_ids.push_back(*reinterpret_cast<const std::uint32_t*>(argument));
  } else if (request == ipu_driver::ioctl::detach_host_buffer) {
    // Here the argument itself is kept, not something it points to.
    detached.push_back(argument);
  }
  // Looked up last, so a request scripted to fail is still recorded, with its data. A scripted
  // entry also sets errno when its result is a success.
  if (auto it = ioctl_results.find(request); it != ioctl_results.end()) {
    errno = it->second.error;
    return it->second.result;
  }
  return 0;
}

void* FakePlatform::map_anonymous(std::size_t length, int flags) {
  anonymous_map_calls.push_back({length, flags});
  // A lazy map takes its own error first and falls back to the general one; a populated map sees
  // only the general one.
  const int error =
      (flags & MAP_POPULATE) == 0 && lazy_map_errno != 0 ? lazy_map_errno : map_anonymous_errno;
  if (error != 0) {
    errno = error;
    return MAP_FAILED;
  }
  // Refused maps appear in `anonymous_map_calls` but not in this count or in `calls`.
  ++anonymous_maps;
  calls.push_back({"map_anonymous", accesses.size()});
  // The caller's flags are only recorded; the memory is always an ordinary private mapping that
  // the test can read and write.
  return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

int FakePlatform::advise_anonymous(void*, std::size_t, int given) {
  advice.push_back(given);
  calls.push_back({"advise_anonymous", accesses.size()});
  // The default of -1 refuses none of the system's advice values, and no advice reaches the
  // kernel.
  if (given == advice_refused) {
    errno = advice_errno;
    return -1;
  }
  return 0;
}

int FakePlatform::unmap_anonymous(void* address, std::size_t length) {
  ++anonymous_unmaps;
  unmapped_lengths.push_back(length);
  calls.push_back({"unmap_anonymous", accesses.size()});
  return ::munmap(address, length);
}

int FakePlatform::signal_mask(int, const sigset_t*, sigset_t*) { return signal_mask_result; }

int FakePlatform::sleep_for(std::chrono::nanoseconds duration) {
  sleeps.push_back(duration);
  // Once a stop is taken, later sleeps return at once and the clock no longer moves for them.
  if (taken_stop_ != 0) return taken_stop_;
  if (stop_at && now_ + duration >= *stop_at) {
    // With the clock at 1 s, a stop at 1.5 s and a sleep of 1 s, the clock ends at 1.5 s. Register
    // accesses may already have passed the stop time; max keeps the clock from running backwards
    // then.
    now_ = std::max(now_, *stop_at);
    taken_stop_ = stop;
    return taken_stop_;
  }
  now_ += duration;
  return 0;
}

}  // namespace ipu_driver_test
