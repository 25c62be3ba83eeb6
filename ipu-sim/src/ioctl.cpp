// The kernel driver's requests on the device file, with the ICU behind the
// mailbox. A request reads its record through the pointer it is given and
// writes only what the kernel driver writes; an unknown request is ENOTTY,
// every request but "attach IPU" needs an attached device (ENODEV).

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "ipu_driver/ioctl.hpp"
#include "state.hpp"
#include "user_copy.hpp"

namespace ipu_sim {

namespace io = ipu_driver::ioctl;
using ipu_driver::AttachBufferData;
using ipu_driver::MailboxArgument;
using ipu_driver::MailboxMessage;
using Kind = Transaction::Kind;

namespace {

// Host buffer slots the kernel driver offers.
constexpr std::uint32_t buffer_slots = 16;

std::string_view request_name(unsigned long request) {
  switch (request) {
    case io::attach_ipu: return "attach IPU";
    case io::set_ipu_id: return "set IPU ID";
    case io::stop_monitoring: return "stop monitoring";
    case io::start_monitoring: return "start monitoring";
    case io::accumulate_errors: return "accumulate errors";
    case io::notify_reset: return "notify reset";
    case io::set_secondary_ipu_id: return "set secondary IPU ID";
    case io::icu_mailbox: return "ICU mailbox transaction";
    case io::attach_host_buffer: return "attach host buffer";
    case io::detach_host_buffer: return "detach host buffer";
    default: return "unknown request";
  }
}

}  // namespace

int SimulatedC600::ioctl(int fd, unsigned long request, std::uintptr_t argument) {
  State& s = *state_;
  s.ioctl_requests.push_back(request);
  int result = 0;
  int error = 0;
  if (const int refused = s.check_driver(fd, "ioctl"); refused != 0) {
    result = -1;
    error = refused;
  } else if (const CallFailure* f = s.failure_due(PlatformCall::Ioctl, request)) {
    result = f->return_value;
    error = f->error;
  } else {
    result = s.request(request, argument);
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
  if (request == io::attach_ipu) {
    if (argument != 0) return fail(EINVAL);
    if (file.attached) return fail(EBUSY);
    file.attached = true;
    return 0;
  }
  switch (request) {
    case io::set_ipu_id: case io::stop_monitoring: case io::start_monitoring:
    case io::accumulate_errors: case io::notify_reset: case io::set_secondary_ipu_id:
    case io::icu_mailbox: case io::attach_host_buffer: case io::detach_host_buffer:
      break;
    default:
      unknown(request, fmt::format("unknown ioctl request {:#x}", request));
      return fail(ENOTTY);
  }
  if (!file.attached) {
    diagnose(fmt::format("{} before attach IPU", request_name(request)));
    return fail(ENODEV);
  }
  switch (request) {
    case io::set_ipu_id:
      // This card is IPU 0.
      if (argument != 0) return fail(EINVAL);
      file.id_set = true;
      return 0;
    case io::stop_monitoring:
      monitoring.monitoring = false;
      return 0;
    case io::start_monitoring:
      monitoring.monitoring = true;
      return 0;
    case io::accumulate_errors:
      monitoring.accumulating_errors = true;
      return 0;
    case io::notify_reset:
      monitoring.reset_notified = true;
      return 0;
    case io::set_secondary_ipu_id: {
      std::uint32_t id = 0;
      if (!copy_from_user(&id, argument, sizeof id)) return fail(EFAULT);
      monitoring.secondary_id = id;
      return 0;
    }
    case io::icu_mailbox: {
      MailboxArgument record;
      if (!copy_from_user(&record, argument, sizeof record)) return fail(EFAULT);
      MailboxMessage sent;
      if (!copy_from_user(&sent, static_cast<std::uintptr_t>(record.sent), sizeof sent)) {
        return fail(EFAULT);
      }
      MailboxMessage answer;
      if (sent == ipu_driver::icu_reset_request) {
        ++monitoring.icu_resets;
        if (monitoring.monitoring) {
          diagnose("ICU reset requested while the kernel driver was still monitoring");
        }
        // The ICU answers a reset with the request's kind and its own
        // completion code in the low half.
        answer.words = {0x40780000u | 0x0001u, 0, 0, 0, 0};
      } else {
        diagnose(fmt::format("unknown ICU message {:#010x}", sent.words[0]));
      }
      if (faults.icu_answer) answer.words[0] = *faults.icu_answer;
      if (!faults.icu_silent &&
          !copy_to_user(static_cast<std::uintptr_t>(record.received), &answer, sizeof answer)) {
        return fail(EFAULT);
      }
      return 0;
    }
    case io::attach_host_buffer: {
      AttachBufferData data;
      if (!copy_from_user(&data, argument, sizeof data)) return fail(EFAULT);
      if (data.index >= buffer_slots || data.size == 0) return fail(EINVAL);
      if (buffers.contains(data.index)) return fail(EBUSY);
      // The kernel driver pins the pages: they must be the process's own
      // mapping, whole.
      bool inside = false;
      for (const auto& [start, length] : anonymous) {
        if (data.address >= start && data.address - start < length &&
            data.size <= length - (data.address - start)) {
          inside = true;
        }
      }
      if (!inside) return fail(EFAULT);
      buffers[data.index] = AttachedBuffer{data.index, data.size,
                                           static_cast<std::uintptr_t>(data.address)};
      ++release.buffer_attaches;
      release.attached_buffers = static_cast<std::uint32_t>(buffers.size());
      return 0;
    }
    case io::detach_host_buffer: {
      auto it = argument <= 0xFFFFFFFFu ? buffers.find(static_cast<std::uint32_t>(argument))
                                        : buffers.end();
      if (it == buffers.end()) return fail(EINVAL);
      buffers.erase(it);
      ++release.buffer_detaches;
      release.attached_buffers = static_cast<std::uint32_t>(buffers.size());
      return 0;
    }
    default:
      return fail(ENOTTY);
  }
}

}  // namespace ipu_sim
