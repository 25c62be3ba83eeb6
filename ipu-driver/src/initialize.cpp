// Bringing an attached card into a known state: monitoring paused, the ICU
// reset through the mailbox and its answer checked, monitoring resumed.

#include <cstdint>

#include "ipu_driver/device.hpp"
#include "support/log.hpp"

namespace ipu_driver {

std::expected<MailboxMessage, DriverError> Device::mailbox(MailboxMessage message) const {
  MailboxMessage response;
  MailboxArgument argument;
  argument.sent = reinterpret_cast<std::uintptr_t>(&message);
  argument.received = reinterpret_cast<std::uintptr_t>(&response);
  if (auto done = ioctl_pointer(ioctl::icu_mailbox, &argument, "ICU mailbox transaction"); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return response;
}

std::expected<void, DriverError> Device::initialize() const {
  support::log::info("initializing IPU device");
  if (auto r = ioctl_value(ioctl::stop_monitoring, 0, "stop monitoring"); !r) return r;

  auto response = mailbox(icu_reset_request);
  if (!response) return std::unexpected(std::move(response.error()));
  // The ICU answers a request with a message of the same kind in the upper
  // half of word 0; the lower half and the other words carry nothing we use.
  if ((response->words[0] & icu_reply_kind_mask) !=
      (icu_reset_request.words[0] & icu_reply_kind_mask)) {
    return std::unexpected(DriverError::invalid("unexpected ICU reset response"));
  }

  if (auto r = ioctl_value(ioctl::start_monitoring, 0, "start monitoring"); !r) return r;
  if (auto r = ioctl_value(ioctl::accumulate_errors, 0, "accumulate errors"); !r) return r;
  if (auto r = ioctl_value(ioctl::notify_reset, 0, "notify reset"); !r) return r;
  std::uint32_t secondary_id = 0;
  if (auto r = ioctl_pointer(ioctl::set_secondary_ipu_id, &secondary_id, "set secondary IPU ID");
      !r) {
    return r;
  }
  support::log::info("IPU device initialized");
  return {};
}

}  // namespace ipu_driver
