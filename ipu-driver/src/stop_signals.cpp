// The signals that ask a run to stop.
//
// Every signal is blocked before the device is opened, since the card's
// kernel driver may deliver its interrupts as signals and a handler running
// in the middle of a load could disturb it. A blocked SIGINT, SIGTERM or
// SIGHUP would then be ignored for as long as the run lasts, a --wait of up
// to a day included; so they stay blocked like the others, but every wait
// of the driver sleeps in sigtimedwait for exactly these three, and a run
// whose sleep takes one stops there and releases its cards.

#include <fmt/format.h>

#include "ipu_driver/platform.hpp"

namespace ipu_driver {

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : stop_signals) sigaddset(&set, signal);
  return set;
}

std::string signal_name(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return fmt::format("signal {}", signal);
  }
}

}  // namespace ipu_driver
