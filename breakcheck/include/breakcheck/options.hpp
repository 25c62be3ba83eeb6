#pragma once
// The command line: options first, then CONFIG and SDK. Option parsing stops
// at "--" or at the first argument that does not start with "-" ("-" alone
// is an argument), so a CONFIG path starting with "-" needs "--" before it.
// Arguments after the two positionals are ignored, as they always were.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "breakcheck/option_error.hpp"

namespace breakcheck {

enum class TileSelection : std::uint8_t { First, All };
enum class OutputFormat : std::uint8_t { Text, Json };

struct Options {
  // Empty when fewer than two positionals followed the options: the run
  // then fails with the usage message, as it always did.
  std::optional<std::string> config;
  std::optional<std::string> sdk;

  std::vector<std::string> devices;  // --device, in the order given
  bool all_devices = false;
  // --expect-cards: fewer devices selected than this fails the run.
  std::optional<std::uint32_t> expect_cards;
  TileSelection tiles = TileSelection::First;
  OutputFormat format = OutputFormat::Text;
  bool timings = false;
  std::optional<std::string> timeline;
  std::optional<std::string> metrics;
  // --tile-map: one SVG picture of every card's tiles (needs --tiles all).
  std::optional<std::string> tile_map;
  std::chrono::nanoseconds wait{0};
  std::optional<std::uint32_t> jobs;  // unset: every selected card at once
  // --record: the recording of the one card, or the directory of the
  // recordings of several.
  std::optional<std::string> record;
  // --runtime: the static device runtime's source; unset, it is looked for
  // in the working directory and then where the command is installed.
  std::optional<std::string> runtime;
  // --check-setup: the preflight instead of a probe.
  bool check_setup = false;
  bool help = false;
  bool version = false;
};

// The usage line printed after an option error, and the --help text.
inline constexpr std::string_view options_usage = "usage: breakcheck [OPTIONS] CONFIG SDK";
[[nodiscard]] std::string help_text();

[[nodiscard]] std::expected<Options, OptionError> parse_options(
    std::span<const std::string> arguments);

// Whether `name` ("--device") is an option of the command that takes a
// value, for wrappers that hand the command's options on unread.
[[nodiscard]] bool option_takes_value(std::string_view name);
// Whether `name` is an option of the command at all.
[[nodiscard]] bool is_option(std::string_view name);

}  // namespace breakcheck
