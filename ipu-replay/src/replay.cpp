// The replay's commands: check the inputs, run the command on the recording,
// and tell the host's run apart from the recorded one.

#include "ipu_replay/replay.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "breakcheck/probe.hpp"
#include "breakcheck/run.hpp"
#include "ipu_recording/call_text.hpp"
#include "ipu_recording/header.hpp"

namespace ipu_replay {

using ipu_recording::CallKind;
using ipu_recording::InputDigest;
using ipu_recording::RecordedCall;
using ipu_recording::Recording;

namespace {

// The first device the recording opened that `card` does not have, with the
// number of cards it takes ("/dev/ipuN" needs N + 1), when the number is one.
struct MissingCard {
  std::string path;
  std::optional<std::uint64_t> cards;
};

// Walks the recorded opens in order and stops at the first successful one whose path the card does
// not list. An empty result means that no such open was found or that the card's listing failed;
// in both cases the caller goes on to the replay.
std::optional<MissingCard> missing_card(const Recording& recording, ipu_driver::Platform& card) {
  std::vector<std::string> present;
  if (card.list_devices(present) != 0) return std::nullopt;
  for (const RecordedCall& call : recording.calls) {
    // An open that failed in the recording may well name a device that was
    // not there either.
    if (call.kind != CallKind::Open || call.status < 0) continue;
    const auto path = ipu_recording::opened_path(call.request);
    if (!path || std::find(present.begin(), present.end(), *path) != present.end()) continue;
    MissingCard missing{*path, std::nullopt};
    constexpr std::string_view prefix = "/dev/ipu";
    if (path->starts_with(prefix)) {
      std::uint64_t index = 0;
      const char* begin = path->data() + prefix.size();
      const char* end = path->data() + path->size();
      const auto [stop, ec] = std::from_chars(begin, end, index);
      // The whole rest of the path must be a number: "/dev/ipu2" gives index 2 and so 3 cards,
      // while "/dev/ipu" and "/dev/ipu2x" leave `cards` empty. The upper bound keeps index + 1
      // within 32 bits.
      if (ec == std::errc{} && stop == end && begin != end && index < 0xFFFFFFFFu) {
        missing.cards = index + 1;
      }
    }
    return missing;
  }
  return std::nullopt;
}

// Takes over `file`: it is closed here, which also deletes a tmpfile, so the caller must not touch
// it again. The rewind is needed because the command's writes left the position at the end.
std::string read_back(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char chunk[4096];
  while (const std::size_t got = std::fread(chunk, 1, sizeof chunk, file)) text.append(chunk, got);
  std::fclose(file);
  return text;
}

// The command line of the recorded run, for its one card.
std::vector<std::string> recorded_arguments(const Recording& recording, const std::string& config,
                                            const std::string& sdk) {
  // Gives "--device PATH", the recorded options, then "--" and the two paths. CONFIG and SDK are
  // the caller's, not the recorded ones, and the "--" keeps a path that starts with a dash from
  // being taken for an option.
  std::vector<std::string> arguments;
  if (recording.device) arguments.insert(arguments.end(), {"--device", *recording.device});
  arguments.insert(arguments.end(), recording.options.begin(), recording.options.end());
  arguments.insert(arguments.end(), {"--", config, sdk});
  return arguments;
}

std::expected<void, ReplayError> check_one(const std::optional<InputDigest>& recorded,
                                           const std::filesystem::path& path,
                                           std::string_view what) {
  if (!recorded) return {};
  const std::string expected = ipu_recording::digest_text(*recorded);
  const std::optional<InputDigest> actual = ipu_recording::digest_of_file(path);
  // A file that cannot be read is refused like one with other contents, since nothing shows that
  // it is the recorded input.
  if (!actual) {
    return std::unexpected(
        ReplayError::mismatch(fmt::format("{} {}", what, path.string()),
                              fmt::format("it cannot be read; the recording holds {}", expected)));
  }
  if (*actual != *recorded) {
    return std::unexpected(ReplayError::mismatch(
        fmt::format("{} {}", what, path.string()),
        fmt::format("it has {}, the recording {}", ipu_recording::digest_text(*actual), expected)));
  }
  return {};
}

void print_error(std::FILE* err, std::string_view program, const support::Error& error) {
  fmt::print(err, "{}: {}\n", program, support::chain(error));
  std::fflush(err);
}

}  // namespace

std::expected<void, ReplayError> check_inputs(const Recording& recording,
                                              const std::filesystem::path& config,
                                              const std::filesystem::path& sdk) {
  // CONFIG goes first and its error returns at once, so only one mismatch is reported even when
  // both inputs differ.
  if (auto r = check_one(recording.config, config, "CONFIG"); !r) return r;
  return check_one(recording.bootloader, sdk / breakcheck::bootloader_path, "bootloader");
}

ReplayResult replay(const Recording& recording, std::span<const std::string> arguments,
                    ipu_driver::Platform* card, const HostShim& shim) {
  // Declared before `host` because a shim may keep a reference to it: locals are destroyed in
  // reverse order, so the platform outlives the shim on every way out.
  ReplayPlatform platform(recording, card);
  std::unique_ptr<ipu_driver::Platform> host;
  if (shim) host = shim(platform);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  ReplayResult result;
  if (out == nullptr || err == nullptr) {
    // Without scratch files the output would be lost: run without capture
    // rather than not at all.
    if (out != nullptr) std::fclose(out);
    if (err != nullptr) std::fclose(err);
    // `result.out` and `result.err` stay empty on this path, as the text has already gone to the
    // process's own streams.
    result.status = breakcheck::run_main(arguments, host ? *host : platform, stdout, stderr);
  } else {
    result.status = breakcheck::run_main(arguments, host ? *host : platform, out, err);
    result.out = read_back(out);
    result.err = read_back(err);
  }
  // The shim is destroyed before finish(), so that a call its destructor makes still counts as
  // part of the host's run.
  host.reset();
  // finish() can itself set the divergence, for recorded calls never made or for another exit
  // status, so it has to run before the results are copied out.
  platform.finish(result.status);
  result.divergence = platform.divergence();
  result.differences = platform.differences();
  result.reads_checked = platform.reads_checked();
  return result;
}

int replay_command(const std::filesystem::path& file, const std::string& config,
                   const std::string& sdk, std::FILE* out, std::FILE* err) {
  const auto recording = ipu_recording::read_recording(file);
  if (!recording) {
    print_error(err, "breakcheck-replay", recording.error());
    return exit_cannot_replay;
  }
  if (auto checked = check_inputs(*recording, config, sdk); !checked) {
    print_error(err, "breakcheck-replay", checked.error());
    return exit_cannot_replay;
  }
  const ReplayResult result = replay(*recording, recorded_arguments(*recording, config, sdk));
  // The captured output is dropped here: after a divergence the command ran on failure answers, so
  // its text and status say nothing about the recorded run.
  if (result.divergence) {
    fmt::print(err, "breakcheck-replay: {}\n", result.divergence->message);
    std::fflush(err);
    return exit_diverged;
  }
  std::fputs(result.out.c_str(), out);
  std::fflush(out);
  std::fputs(result.err.c_str(), err);
  std::fflush(err);
  return result.status;
}

int check_recording_command(const std::filesystem::path& file, const std::string& config,
                            const std::string& sdk, ipu_driver::Platform& card, std::FILE* out,
                            std::FILE* err) {
  const auto recording = ipu_recording::read_recording(file);
  if (!recording) {
    print_error(err, "breakcheck-sim", recording.error());
    return exit_cannot_replay;
  }
  if (auto checked = check_inputs(*recording, config, sdk); !checked) {
    print_error(err, "breakcheck-sim", checked.error());
    return exit_cannot_replay;
  }
  // Every call to a card that is not there would differ: one line says so.
  if (const auto missing = missing_card(*recording, card)) {
    if (missing->cards) {
      fmt::print(err,
                 "breakcheck-sim: the recording opens {}, a card this run does not have; "
                 "check it with --cards {}\n",
                 missing->path, *missing->cards);
    } else {
      fmt::print(err, "breakcheck-sim: the recording opens {}, a card this run does not have\n",
                 missing->path);
    }
    std::fflush(err);
    return exit_cannot_replay;
  }
  const ReplayResult result =
      replay(*recording, recorded_arguments(*recording, config, sdk), &card);
  // Differences are printed before the divergence is looked at, because the answers compared up to
  // that point still hold.
  for (const Difference& d : result.differences) fmt::print(out, "{}\n", d.display());
  if (result.divergence) {
    std::fflush(out);
    fmt::print(err, "breakcheck-sim: {}\n", result.divergence->message);
    std::fflush(err);
    return exit_diverged;
  }
  // From here on only the card's agreement counts; the command's own status and output are not
  // passed on.
  if (result.differences.empty()) {
    fmt::print(out, "the card answers all {} reads as recorded\n", result.reads_checked);
  } else {
    // The first number counts recorded lines, not reads: a fold of 5 rounds in which 3 differ is
    // one line here but adds 5 to the reads checked.
    fmt::print(out, "the card answers {} of {} recorded lines otherwise ({} reads checked)\n",
               result.differences.size(), recording->calls.size(), result.reads_checked);
  }
  std::fflush(out);
  return result.differences.empty() ? 0 : 1;
}

}  // namespace ipu_replay
