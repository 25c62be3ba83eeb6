#pragma once
// A recording of one run at the Platform seam, read back for a replay: the
// header and one RecordedCall per call line (the grammar is in
// ipu_recording/format.hpp), each result parsed by the kind of its call, so
// that a replay never meets a malformed value halfway through a run. Lines,
// folds and the whole are bounded (max_line_bytes and below). The last call
// may lack its result: the recorded process ended inside it.

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipu_recording/error.hpp"
#include "ipu_recording/format.hpp"
#include "ipu_recording/header.hpp"

namespace ipu_recording {

// What a recording can make a replay do is bounded, so that a hostile or
// broken file is refused at once rather than run for hours: a line is at
// most max_line_bytes long (the longest a run writes, a device listing, is
// some kilobytes), a fold holds at most max_fold_rounds rounds (two seconds
// of polls at a read every 120 ns), and a recording's calls, a fold counting
// each of its rounds, are at most max_replay_rounds in all.
inline constexpr std::size_t max_line_bytes = std::size_t{64} * 1024;
inline constexpr std::uint64_t max_fold_rounds = std::uint64_t{1} << 24;
inline constexpr std::uint64_t max_replay_rounds = std::uint64_t{1} << 26;

// `text` as a diagnostic shows a line of a recording or a call of the host:
// bytes outside printable ASCII as \xNN, and at most shown_line_chars
// characters, the rest cut off and counted ("… (10485560 more bytes)").
inline constexpr std::size_t shown_line_chars = 200;
[[nodiscard]] std::string shown_line(std::string_view text);

// One clock call of a poll round after its read.
struct ClockCall {
  bool is_now = false;
  std::string request;  // "now" or "sleep 100000"
};

struct RecordedCall {
  std::size_t line = 0;
  CallKind kind = CallKind::Read;
  // The request as written: what the host's call must render to.
  std::string request;
  // The result as written, "" when the call has none.
  std::string result;
  // False for a last call the recorded process never returned from.
  bool complete = true;

  // Open, Close, LockExclusive, ListDevices, Munmap, UnmapAnonymous, Ioctl,
  // SignalMask: the return value,
  // and the errno when it is not 0 (SignalMask returns its error).
  // Sleep: the stop signal that ended it, 0 when it ran its whole time.
  long status = 0;
  int error = 0;
  // Mmap, MapAnonymous: whether a mapping was returned.
  bool mapped = false;
  // Read: the value.
  std::uint32_t value = 0;
  // Now: the time.
  std::chrono::nanoseconds time{0};
  // Ioctl: the record's contents after the call ("received=...").
  std::string after;
  // ListDevices: the device files listed.
  std::vector<std::string> paths;
  // SignalMask: the old mask returned.
  std::optional<sigset_t> old_set;

  // A fold of `rounds` identical poll rounds: the read, then `clock`.
  std::uint64_t rounds = 1;
  std::vector<ClockCall> clock;
  // The clock values of the rounds: one each, or {first, penultimate, last}.
  std::vector<std::chrono::nanoseconds> times;
  bool spaced = false;

  // The clock value of round `round` (counting from 0) of a fold.
  [[nodiscard]] std::chrono::nanoseconds round_time(std::uint64_t round) const;
};

struct Recording {
  int version = 0;
  std::string command;               // "breakcheck 0.1.0"
  std::vector<std::string> options;  // "--tiles", "all"
  std::optional<std::string> sdk;
  std::optional<std::string> device;
  std::optional<InputDigest> config;
  std::optional<InputDigest> bootloader;
  std::vector<RecordedCall> calls;
  std::optional<int> end_status;
  std::size_t end_line = 0;
  std::size_t lines = 0;
};

[[nodiscard]] std::expected<Recording, RecordingError> parse_recording(std::string_view text);
[[nodiscard]] std::expected<Recording, RecordingError> read_recording(
    const std::filesystem::path& path);

}  // namespace ipu_recording
