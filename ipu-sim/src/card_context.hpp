#pragma once
// What every block of the card shares, and all that passes between them
// besides their own narrow calls: the knobs a test turns (latencies and
// faults), the virtual clock, the trace, and the sink for the rules the host
// broke. A block that keeps a rule reports its breach here; whether it fails
// the run (a violation) or only follows from an injected fault is decided
// here too, once for every block.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ipu_sim/knobs.hpp"
#include "ipu_sim/trace.hpp"

namespace ipu_sim {

class CardContext {
 public:
  CardContext(Latencies latencies, Faults faults)
      : latencies(latencies), faults(std::move(faults)) {}

  Latencies latencies;
  Faults faults;
  std::chrono::nanoseconds clock{0};
  // The device side copies frames into tile memory and runs the tiles; off,
  // it answers the load without either (for measuring the host's side).
  bool copy_frames = true;
  Trace trace;

  // Trace helpers: nothing is formatted unless the trace is on.
  [[nodiscard]] bool tracing() const { return trace.enabled(); }
  void note(Transaction::Kind kind, std::uint64_t address, std::uint64_t value, std::int64_t result,
            std::string text);

  // A broken rule: kept, traced, and a violation of the host.
  void diagnose(std::string text);
  // A broken rule of the release (a host buffer unmapped or left attached,
  // what the card was left with at the close): a violation unless an
  // injected fault came first, since the host's release then follows from
  // the fault.
  void diagnose_release(std::string text);
  // A host access the card does not know: traced and a violation, never
  // fatal to the model.
  void unknown(std::uint64_t address, std::string text);

  // An injected fault took effect.
  void fired() { fault_fired_ = true; }
  // The call failure of the faults due for this call, if one is (counts the
  // call).
  [[nodiscard]] const CallFailure* failure_due(PlatformCall call, unsigned long request = 0);

  [[nodiscard]] const std::vector<std::string>& diagnostics() const { return diagnostics_; }
  [[nodiscard]] const std::vector<std::string>& violations() const { return violations_; }

 private:
  std::vector<std::string> diagnostics_;
  std::vector<std::string> violations_;
  bool fault_fired_ = false;
  std::vector<std::uint32_t> failure_hits_;  // calls counted, by call failure
};

}  // namespace ipu_sim
