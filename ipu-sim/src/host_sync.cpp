// The host-sync mark register. The host writes a mark to 0x302C; the
// bootloader on the tiles takes it, and when it accepts it, writes 0 back
// after `mark_ack_reads` host reads, doing its phase's work at the read that
// returns the answer (bootloader.cpp). A broken rule leaves the mark
// unanswered: the host sees its wait time out.

#include "host_sync.hpp"

#include <fmt/format.h>

#include "ipu_sim/hardware.hpp"

namespace ipu_sim {

using Kind = Transaction::Kind;
using Answer = BootloaderSide::Answer;

std::uint32_t HostSync::read_mark() {
  std::uint32_t& r = space_.word(hw::hsp_mark);
  if (acknowledging_) {
    if (ack_reads_left_ > 0) {
      --ack_reads_left_;
      return r;
    }
    acknowledging_ = false;
    // The device does its phase's work now, at the read that would show
    // its answer, not at the host's write.
    const Answer answer = bootloader_.answer(held_);
    if (answer == Answer::None) return r;
    card_.note(Kind::Mark, hw::hsp_mark, r, 0, "device wrote 0 back");
    r = 0;
    if (answer == Answer::ZeroThenMark) {
      // The fault of a device that reports its last batch twice: this read
      // sees the 0, every later one the mark again.
      r = 1;
      return 0;
    }
  }
  return r;
}

void HostSync::write_mark(std::uint32_t value) {
  std::uint32_t& r = space_.word(hw::hsp_mark);
  const bool unanswered = acknowledging_;
  acknowledging_ = false;
  if (value != 0 && unanswered) {
    // The bootloader still holds the last mark: it never sees this one.
    card_.diagnose(fmt::format("mark {} written before the device answered mark {}",
                               value & hw::hsp_mark_bits, r & hw::hsp_mark_bits));
    bootloader_.miss_mark();
    r = value;
    return;
  }
  if (value == 0) {
    const std::optional<std::uint32_t>& kept = card_.faults.mark_does_not_clear;
    if (kept) card_.fired();
    r = kept ? *kept : 0;
    return;
  }
  r = value;
  const std::uint32_t mark = value & hw::hsp_mark_bits;
  if (bootloader_.take_mark(mark)) {
    acknowledging_ = true;
    held_ = mark;
    ack_reads_left_ = card_.latencies.mark_ack_reads;
  }
}

void HostSync::write_control(std::uint32_t value) {
  // Nothing on the device side answers this register; it only has to clear
  // when the host clears it.
  std::uint32_t& r = space_.word(hw::hsp_control);
  if (value == 0 && card_.faults.sync_control_does_not_clear) {
    card_.fired();
    r = *card_.faults.sync_control_does_not_clear;
    return;
  }
  r = value;
}

}  // namespace ipu_sim
