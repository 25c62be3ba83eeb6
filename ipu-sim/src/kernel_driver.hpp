#pragma once
// The card's kernel driver behind the device file's requests: attaching the
// IPU, its monitoring of the card, the ICU behind the mailbox, and the host
// buffers it pins (slot 0 is the transport the secondary bootloader reads).

#include <cstdint>
#include <map>
#include <vector>

#include "card_context.hpp"
#include "device_file.hpp"
#include "host_process.hpp"
#include "ipu_sim/simulated_c600.hpp"

namespace ipu_sim {

struct AttachedBuffer {
  std::uint32_t index = 0;
  std::uint32_t size = 0;
  std::uintptr_t address = 0;
  // The host unmapped the pages while they were attached: the card no
  // longer reads them.
  bool unmapped = false;
};

class KernelDriver {
 public:
  KernelDriver(CardContext& card, DeviceFile& file, const HostProcess& host)
      : card_(card), file_(file), host_(host) {}

  // An ioctl on the device file; `refused` is the device file's errno for a
  // descriptor that may not drive the card (0 when it may).
  [[nodiscard]] int ioctl(int refused, unsigned long request, std::uintptr_t argument);

  // The host unmapped [at, at + length): the buffers attached there are no
  // longer read, and each is a release violation.
  void host_memory_unmapped(std::uintptr_t at, std::size_t length);

  // The transport the bootloader reads: the buffer attached as slot 0,
  // while its pages are mapped.
  [[nodiscard]] const AttachedBuffer* transport() const;

  // At the close: buffers still attached; monitoring not brought back after
  // the ICU reset. Each a release violation.
  void check_left_buffers();
  void check_left_monitoring();

  [[nodiscard]] const Monitoring& monitoring() const { return monitoring_; }
  [[nodiscard]] const std::vector<unsigned long>& requests() const { return requests_; }

  // For the card's release read-back.
  [[nodiscard]] std::uint32_t attaches() const { return attaches_; }
  [[nodiscard]] std::uint32_t detaches() const { return detaches_; }
  [[nodiscard]] std::uint32_t attached() const {
    return static_cast<std::uint32_t>(buffers_.size());
  }

 private:
  [[nodiscard]] int request(unsigned long request, std::uintptr_t argument);
  [[nodiscard]] int icu_mailbox(std::uintptr_t argument);
  [[nodiscard]] int attach_host_buffer(std::uintptr_t argument);

  CardContext& card_;
  DeviceFile& file_;
  const HostProcess& host_;
  Monitoring monitoring_;
  std::vector<unsigned long> requests_;              // every request, in order
  std::map<std::uint32_t, AttachedBuffer> buffers_;  // by slot
  std::uint32_t attaches_ = 0;
  std::uint32_t detaches_ = 0;
};

}  // namespace ipu_sim
