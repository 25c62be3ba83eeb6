// The transaction trace: kept in memory and/or streamed to a sink, with
// runs of identical reads (a poll) folded into one line.

#include <fmt/format.h>

#include "ipu_sim/trace.hpp"

namespace ipu_sim {

// Turns recorded card transactions into text and delivers them to a sink, an in-memory list or
// both. A recorded read waits as the single pending entry while identical reads raise its repeat
// count; anything different sends it on first, so the output keeps the order of recording. Each
// call that needs the trace complete, such as switching it off, changing the sink or asking for
// the list, flushes that entry beforehand.
std::string_view kind_name(Transaction::Kind kind) {
  using Kind = Transaction::Kind;
  switch (kind) {
    case Kind::Open: return "open";
    case Kind::Close: return "close";
    case Kind::Lock: return "lock";
    case Kind::Mmap: return "mmap";
    case Kind::Munmap: return "munmap";
    case Kind::Ioctl: return "ioctl";
    case Kind::Read: return "read";
    case Kind::Write: return "write";
    case Kind::Mark: return "mark";
    case Kind::Autoloader: return "autoloader";
    case Kind::MapAnonymous: return "map-anonymous";
    case Kind::UnmapAnonymous: return "unmap-anonymous";
    case Kind::AdviseAnonymous: return "advise-anonymous";
    case Kind::SignalMask: return "signal-mask";
    case Kind::Signal: return "signal";
    case Kind::Unknown: return "unknown";
    case Kind::Diagnostic: return "diagnostic";
  }
  return "?";
}

std::string format_transaction(const Transaction& t) {
  using Kind = Transaction::Kind;
  // The count is in nanoseconds: 1500000 prints as 1.500000ms.
  const double ms = static_cast<double>(t.time.count()) / 1e6;
  std::string line = fmt::format("[{:.6f}ms] {}", ms, kind_name(t.kind));
  switch (t.kind) {
    case Kind::Read: line += fmt::format(" {:#x} -> {:#x}", t.address, t.value); break;
    case Kind::Write: line += fmt::format(" {:#x} = {:#x}", t.address, t.value); break;
    case Kind::Ioctl:
      line += fmt::format(" {:#x} arg {:#x} -> {}", t.address, t.value, t.result);
      break;
    case Kind::Open: line += fmt::format(" flags {:#x} -> {}", t.value, t.result); break;
    case Kind::Mmap:
    case Kind::Munmap:
    case Kind::MapAnonymous:
    case Kind::UnmapAnonymous:
    case Kind::AdviseAnonymous:
      // A result of -1 stays decimal so that a failed call stands out from an address in hex.
      line += fmt::format(" {:#x} length {:#x} -> {}", t.address, t.value,
                          t.result == -1 ? std::string("-1") : fmt::format("{:#x}", t.result));
      break;
    case Kind::Mark: line += fmt::format(" {:#x} {:#x}", t.address, t.value); break;
    // These kinds have no numeric fields to show; whatever they say is in the text appended below.
    case Kind::Autoloader:
    case Kind::Close:
    case Kind::Lock:
    case Kind::SignalMask:
    case Kind::Signal:
    case Kind::Unknown:
    case Kind::Diagnostic: break;
  }
  if (!t.text.empty()) line += " " + t.text;
  if (t.repeat > 1) line += fmt::format(" (x{})", t.repeat);
  return line;
}

void Trace::enable(bool on) {
  if (!on) flush();
  enabled_ = on;
}

void Trace::set_sink(Sink sink, bool keep) {
  // The held read was recorded under the old settings, so it goes to the old sink and follows the
  // old keep rule.
  flush();
  sink_ = std::move(sink);
  keep_ = keep;
}

void Trace::record(Transaction transaction) {
  if (!enabled_) return;
  if (has_pending_) {
    // Time and result are not compared, so a folded line shows those of the first read in the run.
    // Only reads are ever pending, so another kind never matches here.
    const bool same = transaction.kind == pending_.kind &&
                      transaction.address == pending_.address &&
                      transaction.value == pending_.value && transaction.text == pending_.text;
    if (same) {
      ++pending_.repeat;
      return;
    }
    has_pending_ = false;
    finish(std::move(pending_));
  }
  // Reads repeat in polls: hold them back to fold the run.
  if (transaction.kind == Transaction::Kind::Read) {
    pending_ = std::move(transaction);
    has_pending_ = true;
    return;
  }
  finish(std::move(transaction));
}

void Trace::flush() {
  if (!has_pending_) return;
  // Cleared before the sink runs, so a sink that calls back into the trace cannot deliver the same
  // entry twice.
  has_pending_ = false;
  finish(std::move(pending_));
}

void Trace::finish(Transaction transaction) {
  // The sink goes first because keeping the transaction moves its contents away.
  if (sink_) sink_(transaction);
  if (keep_) kept_.push_back(std::move(transaction));
}

// Asking for the list ends the current run: an identical read recorded afterwards starts a new
// entry. The reference is to the live list, which later records extend and clear empties.
const std::vector<Transaction>& Trace::transactions() {
  flush();
  return kept_;
}

// A held read is dropped without reaching the sink; the sink and the enabled flag stay as they
// are.
void Trace::clear() {
  has_pending_ = false;
  kept_.clear();
}

}  // namespace ipu_sim
