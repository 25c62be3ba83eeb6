#pragma once
// What a test can turn on the simulated card: how long the device side takes
// (counted in the host's register reads, so every wait is exact), and the
// faults it can be made to show at each step of a run.

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu_isa/exception.hpp"

namespace ipu_sim {

struct Latencies {
  // Virtual time each configuration-space access costs.
  std::chrono::nanoseconds register_read{1000};
  std::chrono::nanoseconds register_write{100};
  // Reads of 0x302C that still show the host's mark before the device side
  // writes 0 back (0: the read-back right after the write already shows 0).
  std::uint32_t mark_ack_reads = 1;
  // Reads of the autoloader control register that show the busy bit after a
  // job has started.
  std::uint32_t autoloader_busy_reads = 1;
  // Reads of a TDI status register that show busy after an instruction.
  std::uint32_t tdi_busy_reads = 0;
  // Reads of a context-state register before a stop request takes effect.
  std::uint32_t stop_reads = 0;
  // Instructions each tile may run when the application starts before it
  // counts as still running.
  std::uint64_t tile_budget = 1'000'000;
};

// The platform calls a fault can make fail.
enum class PlatformCall : std::uint8_t {
  Open,
  Close,
  Mmap,
  Munmap,
  Ioctl,
  MapAnonymous,
  UnmapAnonymous,
  SignalMask,
  Lock,
  AdviseAnonymous,
};

[[nodiscard]] std::string_view platform_call_name(PlatformCall call);

// The phases of the load in which the device side can fail to acknowledge.
enum class LoadPhase : std::uint8_t {
  Batch,           // the mark of batch `batch` is never answered
  BeforeSentinel,  // after answering the last batch the mark shows 1 again
  Sentinel,        // the execute sentinel's mark is never answered
  InitialSync,     // the final mark is never answered
};

struct CallFailure {
  PlatformCall call = PlatformCall::Open;
  int error = 0;  // errno of the failure (the result of signal_mask)
  // For Ioctl: only this request (0: any request).
  unsigned long request = 0;
  // The n-th call of this kind (counting from 1, and only calls with
  // `request` for an ioctl) fails; later calls succeed again.
  std::uint32_t occurrence = 1;
  // For Ioctl: the value returned, -1 or a positive value.
  int return_value = -1;
};

struct MissingAck {
  LoadPhase phase = LoadPhase::Batch;
  std::uint32_t batch = 0;  // for LoadPhase::Batch
};

struct TrapFault {
  std::uint32_t tile = 0;
  ipu_isa::TileException exception = ipu_isa::TileException::PatchedBreak1;
};

// A stop signal that reaches the host when the card's clock reads `at`: the
// host's sleep that is running then, or its next one, takes it.
struct StopSignalFault {
  int signal = SIGTERM;
  std::chrono::nanoseconds at{0};
};

struct Faults {
  std::vector<CallFailure> call_failures;
  // Word 0 of the ICU's answer to the reset request.
  std::optional<std::uint32_t> icu_answer;
  // The mailbox leaves the answer message untouched.
  bool icu_silent = false;
  // Autoloader job 1 (taking the FIFO) or 2 (placing it on the tiles) never
  // clears its busy bit; 0 means both.
  std::optional<std::uint32_t> stuck_autoloader_job;
  std::optional<MissingAck> missing_ack;
  // Every TDI instruction stays busy, or fails with this error code (1..7).
  bool tdi_stays_busy = false;
  std::optional<std::uint32_t> tdi_error;
  // A stop request never takes effect.
  bool context_never_stops = false;
  // This physical tile never stops running once the application starts.
  std::optional<std::uint32_t> hanging_tile;
  // Every tile of this physical row (the 64 tiles from 64 x ROW) never
  // stops running: a fault that shows as a line across the chip.
  std::optional<std::uint32_t> hanging_row;
  // This physical tile traps with another exception.
  std::optional<TrapFault> trap;
  // After the first read that shows a trapped context 0, the context is in
  // this state instead (its status word and pc stay as the trap left them).
  std::optional<std::uint32_t> state_after_trap;
  // The mark register (0x302C) or the second HSP register (0x3030) keeps
  // this value when the host clears it.
  std::optional<std::uint32_t> mark_does_not_clear;
  std::optional<std::uint32_t> sync_control_does_not_clear;
  // Another probe holds the card's lock until the card's clock reads this.
  std::optional<std::chrono::nanoseconds> held_until;
  std::optional<StopSignalFault> stop_signal;
  // Another process holds the card while it holds flock(2) on this file: a
  // real holder, so the host's waits for it last real time, and real
  // SIGINT, SIGTERM and SIGHUP that the host has blocked end them.
  std::optional<std::string> locked_by;
};

// The faults by name, for breakcheck-sim's --fault NAME[=VALUE].
struct FaultDescription {
  std::string_view name;
  std::string_view value;  // what VALUE means; empty when it takes none
  std::string_view help;
};

[[nodiscard]] std::span<const FaultDescription> fault_descriptions();

// Turns on the named fault; the error text says what is wrong with the
// name or the value.
[[nodiscard]] std::expected<void, std::string> apply_fault(Faults& faults, std::string_view name,
                                                           std::optional<std::string_view> value);

}  // namespace ipu_sim
