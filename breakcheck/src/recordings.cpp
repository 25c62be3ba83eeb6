/*
 * Sets up one recording per device, each a file with a platform that wraps the host's, and later
 * commits the files. create() opens them all and writes the opening header lines; note() can then
 * add a line to every one. Card jobs run on platform(index), where the index is the device's
 * position in the list given to create(). A recording's closing line comes from end() or
 * end_all(), which must precede finish(), since finish() commits the files.
 */
#include "recordings.hpp"

#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "breakcheck/run.hpp"
#include "ipu_recording/header.hpp"
#include "support/file.hpp"

namespace breakcheck {

namespace rc = ipu_recording;

namespace {

// "ipu2.rec" for "/dev/ipu2"; a name two devices share gets the device's
// position too.
std::vector<std::string> file_names(const std::vector<std::string>& devices) {
  // Counted over the whole list first, so that the first of two devices sharing a name gets its
  // position as well as the second.
  std::map<std::string, int> uses;
  for (const std::string& d : devices) ++uses[std::filesystem::path(d).filename().string()];
  std::vector<std::string> names;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    std::string name = std::filesystem::path(devices[i]).filename().string();
    if (name.empty()) name = "device";
    // For /a/ipu0 and /b/ipu0 this gives ipu0-0.rec and ipu0-1.rec; a name used once stays plain.
    names.push_back(uses[name] > 1 ? fmt::format("{}-{}.rec", name, i) : name + ".rec");
  }
  return names;
}

}  // namespace

std::vector<std::string> replayed_options(const Options& options) {
  std::vector<std::string> arguments;
  // Only settings that differ from the defaults tested here are listed, so an empty result means
  // no options line in the header.
  if (options.tiles == TileSelection::All) arguments.insert(arguments.end(), {"--tiles", "all"});
  if (options.format == OutputFormat::Json) arguments.insert(arguments.end(), {"--format", "json"});
  if (options.timings) arguments.emplace_back("--timings");
  // Nanoseconds written as decimal seconds. The nine-digit padding carries the value: 1050000000
  // gives 1.050000000, where an unpadded remainder would read 1.50000000.
  if (options.wait.count() != 0) {
    arguments.emplace_back("--wait");
    arguments.push_back(fmt::format("{}.{:09}", options.wait.count() / 1'000'000'000,
                                    options.wait.count() % 1'000'000'000));
  }
  return arguments;
}

std::expected<Recordings, support::AnyError> Recordings::create(
    const std::string& path, const std::vector<std::string>& devices, const Options& options,
    ipu_driver::Platform& host) {
  std::vector<std::string> paths;
  if (devices.size() == 1) {
    paths.push_back(path);
  } else {
    if (auto made = support::make_output_directory(path); !made) {
      return std::unexpected(
          support::AnyError(made.error()).context(fmt::format("record {}", path)));
    }
    for (const std::string& name : file_names(devices)) {
      paths.push_back((std::filesystem::path(path) / name).string());
    }
  }

  const std::vector<std::string> replayed = replayed_options(options);
  Recordings recordings;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    auto file = ipu_recording::RecordingFile::create(paths[i]);
    // A failure that carries no system error is reported as EIO, so the message always has a cause
    // under the path.
    if (!file) {
      // As "read {}" does for CONFIG: the path on top, the system's reason
      // below.
      const support::IoError cause =
          file.error().io_source() != nullptr ? *file.error().io_source() : support::IoError(EIO);
      return std::unexpected(support::AnyError(cause).context(fmt::format("record {}", paths[i])));
    }
    One one;
    one.path = paths[i];
    // On the heap, so that the file the platform is built on keeps its address while the One is
    // moved into the vector and the Recordings is returned.
    one.file = std::make_unique<ipu_recording::RecordingFile>(std::move(*file));
    one.platform = std::make_unique<ipu_recording::RecordingPlatform>(host, *one.file);
    one.platform->note(rc::command_line("breakcheck", version()));
    if (!replayed.empty()) one.platform->note(rc::options_line(replayed));
    one.platform->note(rc::device_line(devices[i]));
    if (options.sdk) one.platform->note(rc::sdk_line(*options.sdk));
    recordings.recordings_.push_back(std::move(one));
  }
  return recordings;
}

void Recordings::note(const std::string& line) {
  for (One& one : recordings_) one.platform->note(line);
}

// at() throws std::out_of_range for an index without a recording.
ipu_driver::Platform& Recordings::platform(std::size_t index) {
  return *recordings_.at(index).platform;
}

void Recordings::end(std::size_t index, int status) { recordings_.at(index).platform->end(status); }

void Recordings::end_all(int status) {
  for (One& one : recordings_) one.platform->end(status);
}

// One failed commit does not stop the rest: every file is tried, and an empty result means all
// were committed.
std::vector<support::AnyError> Recordings::finish() {
  std::vector<support::AnyError> errors;
  for (One& one : recordings_) {
    if (auto committed = one.file->commit(); !committed) {
      errors.push_back(support::AnyError(committed.error())
                           .context(fmt::format("recording {} is incomplete", one.path)));
    }
  }
  return errors;
}

}  // namespace breakcheck
