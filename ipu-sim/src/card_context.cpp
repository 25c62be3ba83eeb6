/*
 * Sorts what the blocks report into trace, diagnostics and violations, and matches platform calls
 * against the injected call failures. A broken rule lands in both lists, an unknown access only
 * among the violations, and a release rule broken after fired() only among the diagnostics. Since
 * failure_due calls fired() itself, an injected call failure also excuses later release breaches.
 */
#include "card_context.hpp"

#include <fmt/format.h>

namespace ipu_sim {

void CardContext::note(Transaction::Kind kind, std::uint64_t address, std::uint64_t value,
                       std::int64_t result, std::string text) {
  if (!trace.enabled()) return;
  trace.record(Transaction{kind, clock, address, value, result, std::move(text), 1});
}

void CardContext::diagnose(std::string text) {
  if (trace.enabled()) {
    trace.record(Transaction{Transaction::Kind::Diagnostic, clock, 0, 0, 0, text, 1});
  }
  violations_.push_back(text);
  diagnostics_.push_back(std::move(text));
}

void CardContext::diagnose_release(std::string text) {
  if (trace.enabled()) {
    trace.record(Transaction{Transaction::Kind::Diagnostic, clock, 0, 0, 0, text, 1});
  }
  if (!fault_fired_) violations_.push_back(text);
  diagnostics_.push_back(std::move(text));
}

void CardContext::unknown(std::uint64_t address, std::string text) {
  violations_.push_back(fmt::format("unexpected access at {:#x}: {}", address, text));
  note(Transaction::Kind::Unknown, address, 0, 0, std::move(text));
}

const CallFailure* CardContext::failure_due(PlatformCall call, unsigned long request) {
  // The faults can be changed during a run; entries added at the end start counting from zero.
  if (failure_hits_.size() != faults.call_failures.size()) {
    failure_hits_.resize(faults.call_failures.size(), 0);
  }
  const CallFailure* due = nullptr;
  for (std::size_t i = 0; i < faults.call_failures.size(); ++i) {
    const CallFailure& f = faults.call_failures[i];
    if (f.call != call) continue;
    if (call == PlatformCall::Ioctl && f.request != 0 && f.request != request) continue;
    // Every matching entry counts the call, even after one is found due, so the loop must not stop
    // early. An entry with occurrence 2 is due at the second matching call only; if two are due
    // together, the first listed wins.
    if (++failure_hits_[i] == f.occurrence && due == nullptr) due = &f;
  }
  if (due != nullptr) fired();
  return due;
}

}  // namespace ipu_sim
