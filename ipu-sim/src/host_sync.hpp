#pragma once
// The host-sync registers: the mark register 0x302C, which the host writes
// and the bootloader on the tiles answers by writing 0 back after a number
// of host reads, and the second control register 0x3030, which only has to
// clear.

#include <cstdint>

#include "bootloader.hpp"
#include "card_context.hpp"
#include "config_space.hpp"

namespace ipu_sim {

// What the last session left in the host-sync registers, which the host must
// clear before the load: the final mark of its load of 1472 tiles, and 1 in
// the control register.
inline constexpr std::uint32_t power_up_mark = 0x17;
inline constexpr std::uint32_t power_up_sync_control = 0x1;

class HostSync {
 public:
  HostSync(CardContext& card, ConfigSpace& space, BootloaderSide& bootloader)
      : card_(card), space_(space), bootloader_(bootloader) {}

  [[nodiscard]] std::uint32_t read_mark();
  void write_mark(std::uint32_t value);
  void write_control(std::uint32_t value);

 private:
  CardContext& card_;
  ConfigSpace& space_;
  BootloaderSide& bootloader_;

  // The device holds the host's mark: it does the work of its phase at the
  // read that returns the answer.
  bool acknowledging_ = false;
  std::uint32_t held_ = 0;
  // Reads that still show the host's mark before the device writes 0.
  std::uint32_t ack_reads_left_ = 0;
};

}  // namespace ipu_sim
