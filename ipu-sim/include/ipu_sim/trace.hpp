#pragma once
// The card's transaction trace: every device-file call, register access and
// mark the host makes, and every diagnostic of the card, in order and with
// the virtual time it happened at. Off by default.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ipu_sim {

struct Transaction {
  enum class Kind : std::uint8_t {
    Open,
    Close,
    Lock,
    Mmap,
    Munmap,
    Ioctl,
    Read,
    Write,
    Mark,        // the device side took or answered a mark
    Autoloader,  // an autoloader job started or finished
    MapAnonymous,
    UnmapAnonymous,
    AdviseAnonymous,
    SignalMask,
    Signal,      // a stop signal of the faults reached the host
    Unknown,     // a host access the card does not know
    Diagnostic,  // a broken protocol rule
  };

  Kind kind = Kind::Read;
  std::chrono::nanoseconds time{0};
  std::uint64_t address = 0;  // configuration offset, request number or address
  std::uint64_t value = 0;
  std::int64_t result = 0;  // return value of a call
  std::string text;         // what the card made of it
  // Consecutive identical reads are folded into one transaction.
  std::uint64_t repeat = 1;

  friend bool operator==(const Transaction&, const Transaction&) = default;
};

[[nodiscard]] std::string_view kind_name(Transaction::Kind kind);

// One line: "[time] kind fields text", for example
// "[12.345000ms] write 0x302c = 0x1 mark".
[[nodiscard]] std::string format_transaction(const Transaction& transaction);

class Trace {
 public:
  using Sink = std::function<void(const Transaction&)>;

  [[nodiscard]] bool enabled() const { return enabled_; }
  void enable(bool on);
  // Streams every finished transaction to `sink` as well as keeping it.
  // With keep = false only the sink sees them (for long runs).
  void set_sink(Sink sink, bool keep = true);

  void record(Transaction transaction);
  // Hands a folded read over to the sink.
  void flush();

  [[nodiscard]] const std::vector<Transaction>& transactions();
  void clear();

 private:
  void finish(Transaction transaction);

  bool enabled_ = false;
  bool keep_ = true;
  bool has_pending_ = false;
  Transaction pending_;
  Sink sink_;
  std::vector<Transaction> kept_;
};

}  // namespace ipu_sim
