// The command's options: one table gives each option's name, its value and
// its help line, and the parser, the help text and option_takes_value all
// read it, so they cannot drift apart.

#include "breakcheck/options.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>

#include <fmt/format.h>

namespace breakcheck {

namespace {

// Longest wait an operator can ask for: a day is more than any health check
// waits, and keeps the nanosecond count far from overflow.
constexpr double max_wait_seconds = 86400;
// The limit is inclusive: parse_jobs takes 4096 and refuses 4097.
constexpr std::uint32_t max_jobs = 4096;
// More cards than any host holds; the count is only compared with the cards found.
constexpr std::uint32_t max_expected_cards = 4096;

using Setter = std::function<std::expected<void, OptionError>(Options&, std::string_view)>;

// One row of the option table. The views point at string literals, so they outlive every caller.
// An empty `value` is what makes the option a flag, both for the parser and for
// option_takes_value, and `set` then gets an empty view.
struct OptionSpec {
  std::string_view name;
  std::string_view value;  // what the value is, for the help; empty for a flag
  std::string_view help;
  Setter set;
};

// Takes fractions as well as whole seconds: "0.5" becomes 500000000 ns. The options are left
// untouched when the text is refused.
std::expected<void, OptionError> parse_wait(Options& options, std::string_view text) {
  double seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // from_chars stops at the first character it cannot use, so `end` must reach the end of the text
  // or "5s" would pass as 5. It also reads "inf" and "nan"; the isfinite test is what stops nan,
  // for which both range comparisons are false.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() ||
      !std::isfinite(seconds) || seconds < 0 || seconds > max_wait_seconds) {
    return std::unexpected(OptionError::bad_value(
        "--wait", fmt::format("seconds from 0 to {}", max_wait_seconds), std::string(text)));
  }
  // Rounded to the nearest nanosecond, since the product of a decimal fraction and 1e9 may fall
  // just below the whole number. The longest wait gives 8.64e13, well inside 64 bits.
  options.wait = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
  return {};
}

std::expected<void, OptionError> parse_jobs(Options& options, std::string_view text) {
  std::uint32_t jobs = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), jobs);
  // For an unsigned type from_chars takes no sign, so "-1" and "+4" fail with an error code, as
  // does a number too large for 32 bits. "4x" parses as 4 but leaves `end` short of the end. Zero
  // is refused apart, because it parses cleanly.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || jobs == 0 ||
      jobs > max_jobs) {
    return std::unexpected(OptionError::bad_value(
        "--jobs", fmt::format("a number from 1 to {}", max_jobs), std::string(text)));
  }
  options.jobs = jobs;
  return {};
}

std::expected<void, OptionError> parse_expect_cards(Options& options, std::string_view text) {
  std::uint32_t count = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  // The same strict reading as in parse_jobs: digits only, the whole text, and never 0.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || count == 0 ||
      count > max_expected_cards) {
    return std::unexpected(OptionError::bad_value(
        "--expect-cards", fmt::format("a number from 1 to {}", max_expected_cards),
        std::string(text)));
  }
  options.expect_cards = count;
  return {};
}

// Built once, on the first call, and then shared. The rows print in this order in the help. The
// array size must match the number of rows: too many do not compile, while a missing one would
// leave a row with an empty name and a setter that cannot be called.
const std::array<OptionSpec, 16>& option_table() {
  static const std::array<OptionSpec, 16> table{{
      {"--device", "PATH", "probe the card at PATH (repeatable; default /dev/ipu0)",
       [](Options& o, std::string_view v) -> std::expected<void, OptionError> {
         // Reached with "--device=" or an empty argument after the name. The parser lets empty
         // values through, so each setter that stores a path refuses them itself.
         if (v.empty()) return std::unexpected(OptionError::empty_value("--device"));
         // Appends, so each --device adds a card; the other setters assign, and the last use of
         // such an option wins.
         o.devices.emplace_back(v);
         return {};
       }},
      {"--all-devices", "", "probe every /dev/ipuN present, in numeric order",
       [](Options& o, std::string_view) -> std::expected<void, OptionError> {
         o.all_devices = true;
         return {};
       }},
      {"--expect-cards", "N",
       "fail the run when fewer than N devices are selected (a card gone from the host)",
       parse_expect_cards},
      {"--tiles", "first|all", "check the first tile (default) or every tile's trap",
       [](Options& o, std::string_view v) -> std::expected<void, OptionError> {
         if (v == "first") {
           o.tiles = TileSelection::First;
         } else if (v == "all") {
           o.tiles = TileSelection::All;
         } else {
           return std::unexpected(
               OptionError::bad_value("--tiles", "first or all", std::string(v)));
         }
         return {};
       }},
      {"--format", "text|json", "the result as report lines (default) or one JSON document",
       [](Options& o, std::string_view v) -> std::expected<void, OptionError> {
         if (v == "text") {
           o.format = OutputFormat::Text;
         } else if (v == "json") {
           o.format = OutputFormat::Json;
         } else {
           return std::unexpected(
               OptionError::bad_value("--format", "text or json", std::string(v)));
         }
         return {};
       }},
      {"--timings", "", "after the run, one line per stage and its duration on standard error",
       [](Options& o, std::string_view) -> std::expected<void, OptionError> {
         o.timings = true;
         return {};
       }},
      {"--timeline", "FILE", "write the stages as a trace-event timeline (Perfetto) to FILE",
       [](Options& o, std::string_view v) -> std::expected<void, OptionError> {
         if (v.empty()) return std::unexpected(OptionError::empty_value("--timeline"));
         o.timeline = std::string(v);
         return {};
       }},
      {"--metrics", "FILE", "write the result in the Prometheus text format to FILE, atomically",
       [](Options& o, std::string_view v) -> std::expected<void, OptionError> {
         if (v.empty()) return std::unexpected(OptionError::empty_value("--metrics"));
         o.metrics = std::string(v);
         return {};
       }},
      {"--tile-map", "FILE",
       "draw every card's tiles as one SVG picture in FILE (with --tiles all)",
       [](Options& o, std::string_view v) -> std::expected<void, OptionError> {
         if (v.empty()) return std::unexpected(OptionError::empty_value("--tile-map"));
         o.tile_map = std::string(v);
         return {};
       }},
      {"--record", "FILE|DIR",
       "write every call at the card's Platform seam to FILE for breakcheck-replay (with "
       "several cards, DIR/ipuN.rec for each)",
       [](Options& o, std::string_view v) -> std::expected<void, OptionError> {
         if (v.empty()) return std::unexpected(OptionError::empty_value("--record"));
         o.record = std::string(v);
         return {};
       }},
      {"--runtime", "FILE",
       "compile the static device runtime from FILE (default: device/static_runtime.S in the "
       "working directory, else the installed one)",
       [](Options& o, std::string_view v) -> std::expected<void, OptionError> {
         if (v.empty()) return std::unexpected(OptionError::empty_value("--runtime"));
         o.runtime = std::string(v);
         return {};
       }},
      {"--wait", "SECONDS",
       "wait up to SECONDS for a card another probe holds (default: fail at once)", parse_wait},
      {"--jobs", "N", "probe at most N cards at once (default: every selected card)", parse_jobs},
      {"--check-setup", "",
       "check the machine's setup (CONFIG, SDK, runtime, cache, devices, memory) without "
       "probing; changes nothing on any card",
       [](Options& o, std::string_view) -> std::expected<void, OptionError> {
         o.check_setup = true;
         return {};
       }},
      {"--help", "", "show this help and exit",
       [](Options& o, std::string_view) -> std::expected<void, OptionError> {
         o.help = true;
         return {};
       }},
      {"--version", "", "show the version and exit",
       [](Options& o, std::string_view) -> std::expected<void, OptionError> {
         o.version = true;
         return {};
       }},
  }};
  return table;
}

// Names match exactly, with no abbreviations. The pointer leads into the static table and stays
// valid for the rest of the program; null means the name is unknown.
const OptionSpec* find_option(std::string_view name) {
  for (const OptionSpec& spec : option_table()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

}  // namespace

// False for a flag and for an unknown name alike; is_option tells the two apart.
bool option_takes_value(std::string_view name) {
  const OptionSpec* spec = find_option(name);
  return spec != nullptr && !spec->value.empty();
}

bool is_option(std::string_view name) { return find_option(name) != nullptr; }

std::string help_text() {
  std::string text = fmt::format(
      "{}\n\n"
      "Proves that the IPU software stack works on the card: builds the probe's application,\n"
      "loads it onto every selected card and checks that its tiles trap with TEXCPT_PBRK0.\n\n"
      "  CONFIG  the card's captured device-configuration image\n"
      "  SDK     the root directory of the IPU SDK\n\n"
      "Options (before CONFIG; \"--\" ends them):\n",
      options_usage);
  for (const OptionSpec& spec : option_table()) {
    const std::string left =
        spec.value.empty() ? std::string(spec.name) : fmt::format("{} {}", spec.name, spec.value);
    // The left column is padded to 22 characters; the longest entry, "--format text|json", has 18.
    // A longer one would not be cut but would push its help text to the right.
    text += fmt::format("  {:<22} {}\n", left, spec.help);
  }
  text += "\nWithout --runtime, the runtime source is device/static_runtime.S in the working\n"
          "directory, else the one installed with the command.\n"
          "Exit status: 0 when every card passed, 1 on any failure.\n";
  return text;
}

// Reads options from the front until "--", the first operand or the end, then checks combinations,
// then takes the operands. The first error ends the parse, and the partly filled options are
// dropped.
std::expected<Options, OptionError> parse_options(std::span<const std::string> arguments) {
  Options options;
  std::size_t next = 0;
  while (next < arguments.size()) {
    const std::string& argument = arguments[next];
    if (argument == "--") {
      ++next;
      break;
    }
    // An empty argument or a lone "-" counts as an operand. An operand ends the options, so
    // anything that follows it is not read as one, even with a leading dash.
    if (argument.size() < 2 || argument.front() != '-') break;
    ++next;
    const std::size_t equals = argument.find('=');
    // Without '=', `equals` is npos and substr keeps the whole argument. The view points into
    // `arguments`, so error payloads copy it into a string of their own.
    const std::string_view name = std::string_view(argument).substr(0, equals);
    const OptionSpec* spec = find_option(name);
    if (spec == nullptr) {
      return std::unexpected(OptionError::unknown(std::string(name)));
    }
    std::string_view value;
    if (spec->value.empty()) {
      // Even "--help=", with nothing after the sign, is refused.
      if (equals != std::string::npos) {
        return std::unexpected(OptionError::takes_no_value(std::string(name)));
      }
    } else if (equals != std::string::npos) {
      // Split at the first '=' only: "--record=a=b" gives the value "a=b".
      value = std::string_view(argument).substr(equals + 1);
    } else if (next < arguments.size()) {
      // The next argument is consumed as it stands, even when it begins with a dash, and `next`
      // moves past it so that it is not parsed again.
      value = arguments[next++];
    } else {
      return std::unexpected(OptionError::needs_value(std::string(name), std::string(spec->value)));
    }
    if (auto set = spec->set(options, value); !set) return std::unexpected(std::move(set.error()));
  }
  // Combinations are checked only after every option is read, so the order on the command line
  // makes no difference.
  if (!options.devices.empty() && options.all_devices) {
    return std::unexpected(OptionError::conflict("--device", "--all-devices"));
  }
  if (options.tile_map && options.tiles != TileSelection::All) {
    return std::unexpected(OptionError::requires_option("--tile-map", "--tiles all"));
  }
  // With fewer than two operands, as after a bare --help, config and sdk keep their initial values
  // and no error is raised here. The subtraction cannot wrap, because `next` never passes the
  // size.
  if (arguments.size() - next >= 2) {
    options.config = arguments[next];
    options.sdk = arguments[next + 1];
  }
  return options;
}

}  // namespace breakcheck
