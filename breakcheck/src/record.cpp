#include "breakcheck/record.hpp"

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "breakcheck/probe.hpp"
#include "breakcheck/run.hpp"
#include "ipu_driver/recording.hpp"
#include "ipu_elf/sha256.hpp"
#include "support/file.hpp"

namespace breakcheck {

namespace rc = ipu_driver::recording;

std::optional<std::string> describe_input(const std::filesystem::path& path) {
  const auto bytes = support::read_file(path, support::input_limit);
  if (!bytes) return std::nullopt;
  ipu_elf::Sha256 sha;
  sha.update(*bytes);
  const auto digest = sha.finish();
  if (!digest) return std::nullopt;
  return fmt::format("sha256={} size={}", ipu_elf::Sha256::hex(*digest), bytes->size());
}

int run_main_recorded(std::span<const std::string> arguments, ipu_driver::Platform& platform,
                      std::FILE* out, std::FILE* err, const std::filesystem::path& recording) {
  auto file = ipu_driver::RecordingFile::create(recording);
  if (!file) {
    // As "read {}" does for CONFIG: the path on top, the system's reason below.
    const support::IoError cause = file.error().io_source() != nullptr ? *file.error().io_source()
                                                                       : support::IoError(EIO);
    const support::AnyError error =
        support::AnyError(cause).context(fmt::format("record {}", recording.string()));
    fmt::print(err, "Error: {}\n", support::report(error));
    std::fflush(err);
    return 1;
  }
  int status = 0;
  {
    ipu_driver::RecordingPlatform recorder(platform, *file);
    recorder.note(fmt::format("command breakcheck {}", version()));
    // The inputs a replay must be given again: read here, before the run,
    // so that the recording names them even when the run fails early.
    if (arguments.size() >= 2) recorder.note("sdk " + rc::quoted(arguments[1]));
    recorder.note("device " + rc::quoted(device_path));
    if (!arguments.empty()) {
      if (auto config = describe_input(arguments[0])) recorder.note("config " + *config);
    }
    if (arguments.size() >= 2) {
      if (auto bootloader = describe_input(std::filesystem::path(arguments[1]) / bootloader_path)) {
        recorder.note("bootloader " + *bootloader);
      }
    }
    status = run_main(arguments, recorder, out, err);
    recorder.end(status);
  }
  if (const auto failed = file->error()) {
    const support::AnyError error = support::AnyError(*failed).context(
        fmt::format("recording {} is incomplete", recording.string()));
    fmt::print(err, "Error: {}\n", support::report(error));
    std::fflush(err);
    return 1;
  }
  return status;
}

}  // namespace breakcheck
