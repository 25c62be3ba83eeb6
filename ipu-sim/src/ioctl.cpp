// The kernel driver's requests on the device file, with the ICU behind the
// mailbox. A request reads its record through the pointer it is given and
// writes only what the kernel driver writes; an unknown request is ENOTTY,
// every request but "attach IPU" needs an attached device (ENODEV).

#include <array>
#include <cerrno>
#include <optional>
#include <cstring>

#include <fmt/format.h>

#include "ipu_sim/hardware.hpp"
#include "state.hpp"
#include "support/bytes.hpp"
#include "user_copy.hpp"

namespace ipu_sim {

using Kind = Transaction::Kind;

namespace {

// A record the request points at, read from the process as the kernel
// driver's copy_from_user does.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> read_record(std::uintptr_t from) {
  // The zeroed array is returned only after a complete copy; a failed copy gives nullopt, which
  // the callers in request() turn into EFAULT.
  std::array<std::uint8_t, N> bytes{};
  if (!copy_from_user(bytes.data(), from, N)) return std::nullopt;
  return bytes;
}

// ioctl() uses these names in its log and request() in a diagnosis. Any number without a case
// reads as "unknown request", so a name added here does not make request() accept that number.
std::string_view request_name(unsigned long request) {
  switch (request) {
    case hw::request::attach_ipu: return "attach IPU";
    case hw::request::set_ipu_id: return "set IPU ID";
    case hw::request::stop_monitoring: return "stop monitoring";
    case hw::request::start_monitoring: return "start monitoring";
    case hw::request::accumulate_errors: return "accumulate errors";
    case hw::request::notify_reset: return "notify reset";
    case hw::request::set_secondary_ipu_id: return "set secondary IPU ID";
    case hw::request::icu_mailbox: return "ICU mailbox transaction";
    case hw::request::attach_host_buffer: return "attach host buffer";
    case hw::request::detach_host_buffer: return "detach host buffer";
    default: return "unknown request";
  }
}

}  // namespace

// The request number is recorded before any check, so ioctl_requests also holds requests that were
// refused or made to fail. One of three sources then decides the outcome, in this order: the
// descriptor check, an injected failure, the request itself. The transaction is noted once,
// whichever it was.
int SimulatedC600::ioctl(int fd, unsigned long request, std::uintptr_t argument) {
  State& s = *state_;
  s.ioctl_requests.push_back(request);
  int result = 0;
  int error = 0;
  if (const int refused = s.check_driver(fd, "ioctl"); refused != 0) {
    result = -1;
    error = refused;
  } else if (const CallFailure* f = s.failure_due(PlatformCall::Ioctl, request)) {
    // An injected failure replaces the request: request() does not run, so no card or driver state
    // changes. The return value comes from the fault and may be positive, as with
    // ioctl-returns-positive, where the result is 1.
    result = f->return_value;
    error = f->error;
  } else {
    result = s.request(request, argument);
    // errno is saved at once, because formatting and noting the transaction below may overwrite
    // it; it is put back just before returning.
    if (result != 0) error = errno;
  }
  s.note(Kind::Ioctl, request, argument, result,
         result == 0 ? std::string(request_name(request))
                     : fmt::format("{} -> {}", request_name(request), std::strerror(error)));
  if (result != 0) errno = error;
  return result;
}

int SimulatedC600::State::request(unsigned long request, std::uintptr_t argument) {
  auto fail = [](int error) {
    errno = error;
    return -1;
  };
  if (request == hw::request::attach_ipu) {
    if (argument != 0) return fail(EINVAL);
    if (file.attached) return fail(EBUSY);
    file.attached = true;
    return 0;
  }
  switch (request) {
    case hw::request::set_ipu_id:
    case hw::request::stop_monitoring:
    case hw::request::start_monitoring:
    case hw::request::accumulate_errors:
    case hw::request::notify_reset:
    case hw::request::set_secondary_ipu_id:
    case hw::request::icu_mailbox:
    case hw::request::attach_host_buffer:
    case hw::request::detach_host_buffer: break;
    default:
      unknown(request, fmt::format("unknown ioctl request {:#x}", request));
      return fail(ENOTTY);
  }
  if (!file.attached) {
    diagnose(fmt::format("{} before attach IPU", request_name(request)));
    return fail(ENODEV);
  }
  switch (request) {
    case hw::request::set_ipu_id:
      // This card is IPU 0.
      if (argument != 0) return fail(EINVAL);
      file.id_set = true;
      return 0;
    case hw::request::stop_monitoring: monitoring.monitoring = false; return 0;
    case hw::request::start_monitoring: monitoring.monitoring = true; return 0;
    case hw::request::accumulate_errors:
      // The driver accumulates what its monitor finds: with the monitor
      // stopped there is nothing to accumulate, and the errors of the reset
      // window would be lost to the next user.
      if (!monitoring.monitoring) {
        diagnose("errors accumulated while the kernel driver's monitoring was stopped");
      }
      monitoring.accumulating_errors = true;
      return 0;
    case hw::request::notify_reset:
      // The notification tells the driver that the ICU was reset under a
      // monitor that is watching again, with its errors accumulated.
      if (monitoring.icu_resets == 0) {
        diagnose("reset notified to the kernel driver before any ICU reset");
      } else if (!monitoring.monitoring || !monitoring.accumulating_errors) {
        diagnose("reset notified before monitoring resumed with error accumulation");
      }
      monitoring.reset_notified = true;
      return 0;
    case hw::request::set_secondary_ipu_id: {
      std::uint32_t id = 0;
      if (!copy_from_user(&id, argument, sizeof id)) return fail(EFAULT);
      monitoring.secondary_id = id;
      return 0;
    }
    case hw::request::icu_mailbox: {
      const auto record = read_record<hw::request::mailbox_record_bytes>(argument);
      if (!record) return fail(EFAULT);
      const std::uint64_t sent_at = support::load_le64(record->data());
      const std::uint64_t answer_at = support::load_le64(record->data() + 8);
      constexpr std::size_t message_bytes = 4 * hw::request::mailbox_message_words;
      const auto sent = read_record<message_bytes>(static_cast<std::uintptr_t>(sent_at));
      if (!sent) return fail(EFAULT);
      std::array<std::uint32_t, hw::request::mailbox_message_words> words{};
      for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = support::load_le32(sent->data() + 4 * i);
      std::array<std::uint32_t, hw::request::mailbox_message_words> answer{};
      if (words == decltype(words){hw::icu_reset, 0, 0, 0, 0}) {
        if (monitoring.monitoring) {
          // The kernel driver's monitor owns the ICU while it runs: a reset
          // under it would look like a card failure, so the request is
          // refused.
          diagnose("ICU reset requested while the kernel driver was still monitoring");
          return fail(EBUSY);
        }
        ++monitoring.icu_resets;
        // The ICU answers a reset with the request's kind and its own
        // completion code in the low half.
        answer[0] = hw::icu_reset_done;
      } else {
        diagnose(fmt::format("unknown ICU message {:#010x}", words[0]));
      }
      if (faults.icu_answer) {
        answer[0] = *faults.icu_answer;
        fired();
      }
      if (faults.icu_silent) {
        fired();
        return 0;
      }
      std::array<std::uint8_t, message_bytes> out{};
      for (std::size_t i = 0; i < answer.size(); ++i)
        support::store_le32(out.data() + 4 * i, answer[i]);
      if (!copy_to_user(static_cast<std::uintptr_t>(answer_at), out.data(), out.size())) {
        return fail(EFAULT);
      }
      return 0;
    }
    case hw::request::attach_host_buffer: {
      const auto record = read_record<hw::request::attach_record_bytes>(argument);
      if (!record) return fail(EFAULT);
      const std::uint32_t index = support::load_le32(record->data());
      const std::uint32_t size = support::load_le32(record->data() + 4);
      const std::uint64_t address = support::load_le64(record->data() + 8);
      if (index >= hw::request::host_buffer_slots || size == 0) return fail(EINVAL);
      if (buffers.contains(index)) return fail(EBUSY);
      // The kernel driver pins the pages: they must be the process's own
      // mapping, whole, and faulted in.
      const AnonymousMapping* home = nullptr;
      std::uintptr_t home_start = 0;
      for (const auto& [start, mapping] : anonymous) {
        if (address >= start && address - start < mapping.length &&
            size <= mapping.length - (address - start)) {
          home = &mapping;
          home_start = start;
        }
      }
      if (home == nullptr) return fail(EFAULT);
      if (!home->populated) {
        diagnose(fmt::format("host buffer {} attached before its pages were faulted in", index));
      }
      // The host maps a buffer whole pages long (2 MiB pages when advised
      // to huge pages) and attaches all of it that it uses; a page or more
      // left out is a length the host got wrong, and the card reads only
      // what was attached.
      const std::size_t mapped = home->length - (address - home_start);
      const std::size_t page = home->huge_pages ? std::size_t{2} << 20 : std::size_t{4096};
      if (mapped - size >= page) {
        diagnose(fmt::format("host buffer {} attached with {} bytes of its {}-byte mapping", index,
                             size, mapped));
      }
      buffers[index] = AttachedBuffer{index, size, static_cast<std::uintptr_t>(address)};
      ++release.buffer_attaches;
      release.attached_buffers = static_cast<std::uint32_t>(buffers.size());
      return 0;
    }
    case hw::request::detach_host_buffer: {
      auto it = argument <= 0xFFFFFFFFu ? buffers.find(static_cast<std::uint32_t>(argument))
                                        : buffers.end();
      if (it == buffers.end()) return fail(EINVAL);
      buffers.erase(it);
      ++release.buffer_detaches;
      release.attached_buffers = static_cast<std::uint32_t>(buffers.size());
      return 0;
    }
    default: return fail(ENOTTY);
  }
}

}  // namespace ipu_sim
