#pragma once
// --record: one recording per selected card, each a RecordingPlatform around
// the platform the card job would have used. The header names what a replay
// must be given again: the command's version, the options that shape the
// card's calls and the report, the device, the SDK, and the SHA-256 and size
// of CONFIG and of the bootloader.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "breakcheck/options.hpp"
#include "ipu_driver/platform.hpp"
#include "ipu_recording/recording_platform.hpp"
#include "support/error.hpp"

namespace breakcheck {

class Recordings {
 public:
  // `path` is the recording of the one device, or, with several, the
  // directory (made when missing; a link there is refused) that gets
  // "{device name}.rec" for each. Each is written beside its path under a
  // temporary name and renamed over the path by finish().
  // Creating them is the run's first step after choosing the devices, so a
  // recording that cannot be written fails the run before anything runs.
  [[nodiscard]] static std::expected<Recordings, support::AnyError> create(
      const std::string& path, const std::vector<std::string>& devices, const Options& options,
      ipu_driver::Platform& host);

  // A header line in every recording.
  void note(const std::string& line);
  // The platform card job `index` runs on.
  [[nodiscard]] ipu_driver::Platform& platform(std::size_t index);
  // The last line of recording `index`, or of every one.
  void end(std::size_t index, int status);
  void end_all(int status);
  // Puts every recording at its path, after its last line; one that could
  // not be written to its end is removed instead and is an error
  // ("recording PATH is incomplete").
  [[nodiscard]] std::vector<support::AnyError> finish();

 private:
  struct One {
    std::string path;
    std::unique_ptr<ipu_recording::RecordingFile> file;
    std::unique_ptr<ipu_recording::RecordingPlatform> platform;
  };
  std::vector<One> recordings_;
};

// What the recorded options are: the ones a replay of one card passes the
// command again ("--tiles", "all", ...). Device selection, the jobs and
// the output files are not among them.
[[nodiscard]] std::vector<std::string> replayed_options(const Options& options);

}  // namespace breakcheck
