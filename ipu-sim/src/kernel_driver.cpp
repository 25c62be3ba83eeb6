// The kernel driver's requests on the device file, with the ICU behind the
// mailbox, and what it holds the host to at the close. A request reads its record through the
// pointer it is given and writes only what the kernel driver writes; an unknown request is ENOTTY,
// every request but "attach IPU" needs an attached device (ENODEV).

#include <array>
#include <cerrno>
#include <optional>
#include <cstring>

#include <fmt/format.h>

#include "card.hpp"
#include "ipu_sim/hardware.hpp"
#include "kernel_driver.hpp"
#include "support/bytes.hpp"
#include "user_copy.hpp"

namespace ipu_sim {

using Kind = Transaction::Kind;

namespace {

// A record the request points at, read from the process as the kernel
// driver's copy_from_user does.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> read_record(std::uintptr_t from) {
  std::array<std::uint8_t, N> bytes{};
  if (!copy_from_user(bytes.data(), from, N)) return std::nullopt;
  return bytes;
}

// The kernel driver refuses the request with `error`, as ioctl(2) reports it.
int refuse(int error) {
  errno = error;
  return -1;
}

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

int KernelDriver::ioctl(int refused, unsigned long request, std::uintptr_t argument) {
  requests_.push_back(request);
  int result = 0;
  int error = 0;
  if (refused != 0) {
    result = -1;
    error = refused;
  } else if (const CallFailure* f = card_.failure_due(PlatformCall::Ioctl, request)) {
    result = f->return_value;
    error = f->error;
  } else {
    result = this->request(request, argument);
    if (result != 0) error = errno;
  }
  card_.note(Kind::Ioctl, request, argument, result,
             result == 0 ? std::string(request_name(request))
                         : fmt::format("{} -> {}", request_name(request), std::strerror(error)));
  if (result != 0) errno = error;
  return result;
}

int KernelDriver::request(unsigned long request, std::uintptr_t argument) {
  if (request == hw::request::attach_ipu) {
    if (argument != 0) return refuse(EINVAL);
    if (file_.attached()) return refuse(EBUSY);
    file_.attach();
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
      card_.unknown(request, fmt::format("unknown ioctl request {:#x}", request));
      return refuse(ENOTTY);
  }
  if (!file_.attached()) {
    card_.diagnose(fmt::format("{} before attach IPU", request_name(request)));
    return refuse(ENODEV);
  }
  switch (request) {
    case hw::request::set_ipu_id:
      // This card is IPU 0.
      if (argument != 0) return refuse(EINVAL);
      file_.set_id();
      return 0;
    case hw::request::stop_monitoring: monitoring_.monitoring = false; return 0;
    case hw::request::start_monitoring: monitoring_.monitoring = true; return 0;
    case hw::request::accumulate_errors:
      // The driver accumulates what its monitor finds: with the monitor
      // stopped there is nothing to accumulate, and the errors of the reset
      // window would be lost to the next user.
      if (!monitoring_.monitoring) {
        card_.diagnose("errors accumulated while the kernel driver's monitoring was stopped");
      }
      monitoring_.accumulating_errors = true;
      return 0;
    case hw::request::notify_reset:
      // The notification tells the driver that the ICU was reset under a
      // monitor that is watching again, with its errors accumulated.
      if (monitoring_.icu_resets == 0) {
        card_.diagnose("reset notified to the kernel driver before any ICU reset");
      } else if (!monitoring_.monitoring || !monitoring_.accumulating_errors) {
        card_.diagnose("reset notified before monitoring resumed with error accumulation");
      }
      monitoring_.reset_notified = true;
      return 0;
    case hw::request::set_secondary_ipu_id: {
      std::uint32_t id = 0;
      if (!copy_from_user(&id, argument, sizeof id)) return refuse(EFAULT);
      monitoring_.secondary_id = id;
      return 0;
    }
    case hw::request::icu_mailbox: return icu_mailbox(argument);
    case hw::request::attach_host_buffer: return attach_host_buffer(argument);
    case hw::request::detach_host_buffer: {
      auto it = argument <= 0xFFFFFFFFu ? buffers_.find(static_cast<std::uint32_t>(argument))
                                        : buffers_.end();
      if (it == buffers_.end()) return refuse(EINVAL);
      buffers_.erase(it);
      ++detaches_;
      return 0;
    }
    default: return refuse(ENOTTY);
  }
}

int KernelDriver::icu_mailbox(std::uintptr_t argument) {
  const auto record = read_record<hw::request::mailbox_record_bytes>(argument);
  if (!record) return refuse(EFAULT);
  const std::uint64_t sent_at = support::load_le64(record->data());
  const std::uint64_t answer_at = support::load_le64(record->data() + 8);
  constexpr std::size_t message_bytes = 4 * hw::request::mailbox_message_words;
  const auto sent = read_record<message_bytes>(static_cast<std::uintptr_t>(sent_at));
  if (!sent) return refuse(EFAULT);
  std::array<std::uint32_t, hw::request::mailbox_message_words> words{};
  for (std::size_t i = 0; i < words.size(); ++i)
    words[i] = support::load_le32(sent->data() + 4 * i);
  std::array<std::uint32_t, hw::request::mailbox_message_words> answer{};
  if (words == decltype(words){hw::icu_reset, 0, 0, 0, 0}) {
    if (monitoring_.monitoring) {
      // The kernel driver's monitor owns the ICU while it runs: a reset
      // under it would look like a card failure, so the request is
      // refused.
      card_.diagnose("ICU reset requested while the kernel driver was still monitoring");
      return refuse(EBUSY);
    }
    ++monitoring_.icu_resets;
    // The ICU answers a reset with the request's kind and its own
    // completion code in the low half.
    answer[0] = hw::icu_reset_done;
  } else {
    card_.diagnose(fmt::format("unknown ICU message {:#010x}", words[0]));
  }
  if (card_.faults.icu_answer) {
    answer[0] = *card_.faults.icu_answer;
    card_.fired();
  }
  if (card_.faults.icu_silent) {
    card_.fired();
    return 0;
  }
  std::array<std::uint8_t, message_bytes> out{};
  for (std::size_t i = 0; i < answer.size(); ++i)
    support::store_le32(out.data() + 4 * i, answer[i]);
  if (!copy_to_user(static_cast<std::uintptr_t>(answer_at), out.data(), out.size())) {
    return refuse(EFAULT);
  }
  return 0;
}

int KernelDriver::attach_host_buffer(std::uintptr_t argument) {
  const auto record = read_record<hw::request::attach_record_bytes>(argument);
  if (!record) return refuse(EFAULT);
  const std::uint32_t index = support::load_le32(record->data());
  const std::uint32_t size = support::load_le32(record->data() + 4);
  const std::uint64_t address = support::load_le64(record->data() + 8);
  if (index >= hw::request::host_buffer_slots || size == 0) return refuse(EINVAL);
  if (buffers_.contains(index)) return refuse(EBUSY);
  // The kernel driver pins the pages: they must be the process's own
  // mapping, whole, and faulted in.
  const auto [home, home_start] = host_.find(address, size);
  if (home == nullptr) return refuse(EFAULT);
  if (!home->populated) {
    card_.diagnose(fmt::format("host buffer {} attached before its pages were faulted in", index));
  }
  // The host maps a buffer whole pages long (2 MiB pages when advised
  // to huge pages) and attaches all of it that it uses; a page or more
  // left out is a length the host got wrong, and the card reads only
  // what was attached.
  const std::size_t mapped = home->length - (address - home_start);
  const std::size_t page = home->huge_pages ? std::size_t{2} << 20 : std::size_t{4096};
  if (mapped - size >= page) {
    card_.diagnose(fmt::format("host buffer {} attached with {} bytes of its {}-byte mapping",
                               index, size, mapped));
  }
  buffers_[index] = AttachedBuffer{index, size, static_cast<std::uintptr_t>(address)};
  ++attaches_;
  return 0;
}

void KernelDriver::host_memory_unmapped(std::uintptr_t at, std::size_t length) {
  for (auto& [index, buffer] : buffers_) {
    if (buffer.address >= at && buffer.address - at < length) {
      card_.diagnose_release(
          fmt::format("host buffer {} unmapped while still attached to the card", index));
      buffer.unmapped = true;
    }
  }
}

const AttachedBuffer* KernelDriver::transport() const {
  auto it = buffers_.find(hw::transport::buffer_slot);
  return it == buffers_.end() || it->second.unmapped ? nullptr : &it->second;
}

void KernelDriver::check_left_buffers() {
  // A kernel driver's release detaches whatever the process left attached.
  if (!buffers_.empty()) {
    card_.diagnose_release(
        fmt::format("device closed with {} host buffer(s) still attached", buffers_.size()));
  }
}

void KernelDriver::check_left_monitoring() {
  if (!monitoring_.monitoring) {
    card_.diagnose_release("device closed with the kernel driver's monitoring stopped");
  } else if (monitoring_.icu_resets != 0) {
    if (!monitoring_.accumulating_errors) {
      card_.diagnose_release("device closed with monitoring resumed after the ICU reset but no "
                             "errors accumulated");
    }
    if (!monitoring_.reset_notified) {
      card_.diagnose_release("device closed without the ICU reset notified to the kernel driver");
    }
  }
}

int SimulatedC600::ioctl(int fd, unsigned long request, std::uintptr_t argument) {
  Card& c = *card_;
  return c.driver.ioctl(c.file.check_driver(fd, "ioctl"), request, argument);
}

}  // namespace ipu_sim
