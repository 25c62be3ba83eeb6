/*
 * Takes the CCSR as a reference when a loading value first reaches an exchange buffer, and later
 * compares the fabric with it. write_buffer() takes the reference, loading_configuration_ok()
 * checks the state needed while tiles load, and check_left() and restored() test for the
 * operational state.
 */
#include "exchange.hpp"

#include <fmt/format.h>

#include "ipu_sim/hardware.hpp"

namespace ipu_sim {

namespace {

// Buffers 0 to 7 route request 0, 8 to 15 request 1, in operation.
std::uint32_t operational(std::uint32_t buffer) {
  return hw::exchange_control(buffer / hw::exchange_primary);
}

}  // namespace

void ExchangeFabric::write_buffer(std::uint32_t offset, std::uint32_t value) {
  // Only the first loading value after new_load() takes the reference: the host may have changed
  // the CCSR by the time it writes the other buffers. It is read before the buffer is stored.
  if (value == hw::exchange_control(hw::exchange_loading_request) && !ccsr_before_loading_) {
    ccsr_before_loading_ = space_.word(hw::ccsr);
    guard_seen_ = true;
  }
  space_.word(offset) = value;
}

bool ExchangeFabric::loading_configuration_ok() {
  // Buffer 8 must hold request 63 here but request 1 in operation; buffers 0 to 7 hold request 0
  // in both states.
  for (std::uint32_t i = 0; i < hw::exchange_buffers; ++i) {
    const std::uint32_t expected = i < hw::exchange_primary
                                       ? hw::exchange_control(0)
                                       : hw::exchange_control(hw::exchange_loading_request);
    const std::uint32_t held = space_.word(hw::exchange_buffer(i));
    if (held != expected) {
      card_.diagnose(
          fmt::format("exchange buffer {} holds {:#x}, not {:#x} of the loading configuration", i,
                      held, expected));
      return false;
    }
  }
  const std::uint32_t ccsr = space_.word(hw::ccsr);
  if (ccsr & hw::ccsr_loading_clear) {
    card_.diagnose(fmt::format("CCSR holds {:#x}: bits {:#x} must be clear while tiles load", ccsr,
                               hw::ccsr_loading_clear));
    return false;
  }
  return true;
}

void ExchangeFabric::check_left() {
  // Without a reference there is nothing to compare. Otherwise the loop runs on past a mismatch,
  // so one close can report several buffers and the CCSR.
  if (!ccsr_before_loading_) return;
  for (std::uint32_t i = 0; i < hw::exchange_buffers; ++i) {
    if (const std::uint32_t left = space_.word(hw::exchange_buffer(i)); left != operational(i)) {
      card_.diagnose_release(fmt::format("device closed with exchange buffer {} at {:#x}, not its "
                                         "operational {:#x}",
                                         i, left, operational(i)));
    }
  }
  if (const std::uint32_t left = space_.word(hw::ccsr); left != *ccsr_before_loading_) {
    card_.diagnose_release(fmt::format("device closed with the CCSR at {:#x}, not the {:#x} it "
                                       "held before the loading configuration",
                                       left, *ccsr_before_loading_));
  }
}

bool ExchangeFabric::restored() const {
  if (!ccsr_before_loading_) return true;
  if (space_.word(hw::ccsr) != *ccsr_before_loading_) return false;
  for (std::uint32_t i = 0; i < hw::exchange_buffers; ++i) {
    if (space_.word(hw::exchange_buffer(i)) != operational(i)) return false;
  }
  return true;
}

}  // namespace ipu_sim
