#pragma once
// Replaying a recording: the very command code of breakcheck runs against a
// ReplayPlatform, and breakcheck-replay reports how far it matched.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipu_driver/platform.hpp"
#include "ipu_replay/error.hpp"
#include "ipu_recording/parse.hpp"
#include "ipu_replay/replay_platform.hpp"

namespace ipu_replay {

// Exit statuses of breakcheck-replay beyond the command's own 0 and 1.
inline constexpr int exit_cannot_replay = 2;  // usage, unreadable recording, other inputs
inline constexpr int exit_diverged = 3;       // the host left the recording

// Refuses a CONFIG or an SDK bootloader whose SHA-256 or size differs from the
// recorded one. An input the recording does not describe is not checked.
[[nodiscard]] std::expected<void, ReplayError> check_inputs(
    const ipu_recording::Recording& recording, const std::filesystem::path& config,
    const std::filesystem::path& sdk);

struct ReplayResult {
  int status = 0;   // the command's exit status
  std::string out;  // what it wrote to standard output
  std::string err;  // and to standard error
  std::optional<Divergence> divergence;
  std::vector<Difference> differences;
  std::uint64_t reads_checked = 0;
};

// Puts a Platform of a test between the command and the replay.
using HostShim = std::function<std::unique_ptr<ipu_driver::Platform>(ipu_driver::Platform& replay)>;

// Runs the command with `arguments` on the recording, the host's calls
// played to `card` as well when one is given.
[[nodiscard]] ReplayResult replay(const ipu_recording::Recording& recording,
                                  std::span<const std::string> arguments,
                                  ipu_driver::Platform* card = nullptr, const HostShim& shim = {});

// breakcheck-replay FILE CONFIG SDK: on a full match the command's own
// output and status; otherwise "breakcheck-replay: ..." and exit 2 or 3.
[[nodiscard]] int replay_command(const std::filesystem::path& recording, const std::string& config,
                                 const std::string& sdk, std::FILE* out, std::FILE* err);

// breakcheck-sim --check-recording FILE CONFIG SDK: the host's side of the
// recording played to `card`; one line per read the card answered otherwise
// on `out`, then a summary. Exit 0 when the card answers as recorded, 1 when
// it does not, 2 or 3 as breakcheck-replay.
[[nodiscard]] int check_recording_command(const std::filesystem::path& recording,
                                          const std::string& config, const std::string& sdk,
                                          ipu_driver::Platform& card, std::FILE* out,
                                          std::FILE* err);

}  // namespace ipu_replay
