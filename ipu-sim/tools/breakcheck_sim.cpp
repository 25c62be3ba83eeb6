// breakcheck-sim [options] CONFIG SDK: the very same probe command as
// breakcheck, run on simulated C600 cards instead of /dev/ipuN. Without
// options it prints exactly what breakcheck prints; its own options add
// cards, the cards' traces, log events, faults and tile dumps on the side,
// and every option of breakcheck is handed on to the command unread. When a
// card saw the host break one of its rules, each violation follows the
// command's own output as a line on standard error and the exit status is
// 1 even if the command succeeded.
//
// --fault, --trace, --trace-tile and --dump-tile apply to card 0 unless
// their value starts with a card, "ipuN:" (--fault ipu2:hanging-tile=0).

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "breakcheck/options.hpp"
#include "breakcheck/run.hpp"
#include "ipu_replay/replay.hpp"
#include "ipu_sim/simulated_c600.hpp"
#include "support/command_main.hpp"
#include "support/file.hpp"
#include "support/log.hpp"
#include "support/output_file.hpp"
#include "support/stream.hpp"

namespace {

constexpr std::uint32_t max_cards = 64;

// A --trace=FILE target: written through support::OutputFile (a temporary
// file renamed over FILE at the end; a device such as /dev/null directly),
// the lines going through a stdio stream on a copy of its descriptor.
struct TraceFile {
  std::string path;
  support::OutputFile output;
  std::FILE* stream = nullptr;

  TraceFile(std::string p, support::OutputFile o) : path(std::move(p)), output(std::move(o)) {}
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;
  ~TraceFile() {
    if (stream != nullptr) std::fclose(stream);
  }
  // Flushes the lines and puts the file at its path; a line that could not
  // be written (a full disk, /dev/full) is the error, "write trace FILE".
  [[nodiscard]] std::expected<void, support::AnyError> finish() {
    const std::string name = "trace " + path;
    auto flushed = support::finish(stream, name);
    const bool closed = std::fclose(std::exchange(stream, nullptr)) == 0;
    if (!flushed) return flushed;
    if (!closed)
      return std::unexpected(support::AnyError(support::IoError::last()).context("write " + name));
    if (auto committed = output.commit(); !committed) {
      return std::unexpected(support::AnyError(committed.error()).context("write " + name));
    }
    return {};
  }
};

std::string fault_help() {
  std::string text = "Inject a fault of a card, [ipuN:]NAME[=VALUE] (repeatable):";
  for (const ipu_sim::FaultDescription& d : ipu_sim::fault_descriptions()) {
    const std::string name =
        d.value.empty()
            ? std::string(d.name)
            : fmt::format("{}{}{}", d.name, d.value.starts_with('[') ? "" : "=",
                          d.value.starts_with('[') ? fmt::format("[={}", d.value.substr(1))
                                                   : std::string(d.value));
    text += fmt::format("\n  {:<36} {}", name, d.help);
  }
  return text;
}

std::optional<support::log::Level> parse_level(std::string_view text) {
  using support::log::Level;
  for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    std::string name(support::log::level_name(level));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (text == name || text == support::log::level_name(level)) return level;
  }
  return std::nullopt;
}

// A value with an optional card prefix "ipuN:".
struct CardValue {
  std::uint32_t card = 0;
  std::string value;
};

CardValue card_value(const std::string& text) {
  constexpr std::string_view prefix = "ipu";
  const std::size_t colon = text.find(':');
  if (!text.starts_with(prefix) || colon == std::string::npos || colon == prefix.size()) {
    return CardValue{0, text};
  }
  std::uint32_t card = 0;
  const char* begin = text.data() + prefix.size();
  const char* end = text.data() + colon;
  const auto [stop, ec] = std::from_chars(begin, end, card);
  if (ec != std::errc{} || stop != end) return CardValue{0, text};
  return CardValue{card, text.substr(colon + 1)};
}

// breakcheck-sim's own options, and whether each takes a value.
struct SimOption {
  std::string_view name;
  bool takes_value;
};
constexpr SimOption sim_options[] = {
    {"--cards", true},           {"--trace", false},     {"--log-level", true},
    {"--fault", true},           {"--trace-tile", true}, {"--dump-tile", true},
    {"--check-recording", true}, {"--help", false},      {"-h", false},
};

const SimOption* sim_option(std::string_view argument) {
  const std::string_view name = argument.substr(0, argument.find('='));
  for (const SimOption& option : sim_options) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// Splits the command line: breakcheck-sim's own options (before CONFIG, and
// before a "--") go to `own`, everything else, in order, to the command. The
// value of one of the command's options is handed on with it, so a value
// that looks like one of ours stays the command's. The command reads its
// options before CONFIG and ignores whatever follows SDK; one of our options
// there is refused instead (the name of the first such one is returned), as
// a fault or a trace the run would silently go without could pass a run that
// was meant to fail.
std::optional<std::string> split_arguments(int argc, char** argv, std::vector<std::string>& own,
                                           std::vector<std::string>& command) {
  bool positional = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--") {
      for (; i < argc; ++i) command.emplace_back(argv[i]);
      return std::nullopt;
    }
    const bool has_value = argument.find('=') != std::string::npos;
    if (const SimOption* option = sim_option(argument)) {
      if (positional) return argument.substr(0, argument.find('='));
      own.push_back(argument);
      if (option->takes_value && !has_value && i + 1 < argc) own.emplace_back(argv[++i]);
      continue;
    }
    command.push_back(argument);
    if (positional) continue;
    if (argument.size() < 2 || argument.front() != '-') {
      positional = true;
    } else if (!has_value && breakcheck::option_takes_value(argument) && i + 1 < argc) {
      command.emplace_back(argv[++i]);
    }
  }
  return std::nullopt;
}

// Ends the process with `status` once every check and report is done: the
// cards' tiles, their memory pages and the window are the process's own
// memory, which the kernel takes back at once, so tearing down some 1472
// tiles first only costs the run time. Buffered output is flushed first;
// nothing else is left to write (the command has closed its recordings, and
// the traces are flushed). Under AddressSanitizer the cards are torn down as
// usual, so that its leak check still proves the card frees what it holds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool leaks_checked = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool leaks_checked = true;
#else
constexpr bool leaks_checked = false;
#endif
#else
constexpr bool leaks_checked = false;
#endif

int leave_without_teardown(int status) {
  if (leaks_checked) return status;
  std::fflush(nullptr);
  std::_Exit(status);
}

int bad_option(const std::string& message) {
  support::print(stderr, "breakcheck-sim: {}\n", message);
  return 2;
}

int run_sim(int argc, char** argv) {
  std::vector<std::string> own;
  std::vector<std::string> command;
  if (const auto late = split_arguments(argc, argv, own, command)) {
    return bad_option(
        fmt::format("{} after CONFIG and SDK: breakcheck-sim's options come before CONFIG", *late));
  }

  CLI::App app{"Runs `breakcheck [OPTIONS] CONFIG SDK` on simulated C600 cards.\n"
               "Without options the output is exactly what breakcheck prints; every option of\n"
               "breakcheck is handed on to it, and a bad option of breakcheck-sim's own exits 2.\n"
               "Every rule of a card the host broke follows as a line \"breakcheck-sim: card: "
               "...\" on standard error, and the exit status is then 1."};
  app.name("breakcheck-sim");
  app.footer("\nThe command's own options, handed on:\n\n" + breakcheck::help_text());

  std::uint32_t cards = 1;
  std::vector<std::string> trace_targets;
  std::string log_level;
  std::vector<std::string> fault_specs;
  std::vector<std::string> trace_tile_specs;
  std::vector<std::string> dump_specs;
  std::string check_path;

  app.add_option("--cards", cards, "Simulate N independent cards, /dev/ipu0 to /dev/ipuN-1")
      ->type_name("N")
      ->check(CLI::Range(1u, max_cards));
  // A flag, so that it never takes CONFIG for its file; given without a
  // value it reads "true".
  app.add_flag("--trace", trace_targets,
               "Trace card 0's transactions (or card N's with ipuN:) to standard error, or to "
               "FILE")
      ->option_text("[=[ipuN:]FILE]");
  app.add_option("--log-level", log_level,
                 "Show log events up to LEVEL on standard error "
                 "(error, warn, info, debug, trace)")
      ->type_name("LEVEL");
  app.add_option("--fault", fault_specs, fault_help())
      ->type_name("[ipuN:]NAME[=VALUE]")
      ->allow_extra_args(false);
  app.add_option("--trace-tile", trace_tile_specs,
                 "Trace each instruction physical tile PHYS executes (to the trace's target)")
      ->type_name("[ipuN:]PHYS")
      ->allow_extra_args(false);
  app.add_option("--dump-tile", dump_specs,
                 "After the run, write tile PHYS's memory from 0x4c000 to the end of its image "
                 "to FILE")
      ->type_name("[ipuN:]PHYS=FILE")
      ->allow_extra_args(false);

  app.add_option("--check-recording", check_path,
                 "Play the host's side of recording FILE (of a run of CONFIG SDK, as "
                 "breakcheck --record FILE made it) to card 0 instead of running the command, "
                 "and list every read the card answers otherwise; exit 1 when there is one")
      ->type_name("FILE");

  try {
    std::vector<std::string> reversed(own.rbegin(), own.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }

  ipu_sim::SimulatedC600 host;
  host.set_card_count(cards);
  auto card_of = [&](const CardValue& v, std::string_view option,
                     const std::string& spec) -> ipu_sim::SimulatedC600* {
    if (v.card >= cards) {
      bad_option(
          fmt::format("{} {}: there is no card ipu{} (--cards {})", option, spec, v.card, cards));
      return nullptr;
    }
    return &host.card(v.card);
  };

  for (const std::string& spec : fault_specs) {
    const CardValue v = card_value(spec);
    ipu_sim::SimulatedC600* card = card_of(v, "--fault", spec);
    if (card == nullptr) return 2;
    const std::size_t eq = v.value.find('=');
    const std::string name = v.value.substr(0, eq);
    std::optional<std::string_view> value;
    if (eq != std::string::npos) value = std::string_view(v.value).substr(eq + 1);
    if (const auto applied = ipu_sim::apply_fault(card->faults(), name, value); !applied) {
      return bad_option(applied.error());
    }
  }

  struct Dump {
    ipu_sim::SimulatedC600* card;
    std::uint32_t tile;
    std::string path;
  };
  std::vector<Dump> dumps;
  for (const std::string& spec : dump_specs) {
    const CardValue v = card_value(spec);
    ipu_sim::SimulatedC600* card = card_of(v, "--dump-tile", spec);
    if (card == nullptr) return 2;
    const std::string& text = v.value;
    const std::size_t eq = text.find('=');
    std::uint32_t tile = 0;
    const char* end = text.data() + (eq == std::string::npos ? text.size() : eq);
    const auto [stop, ec] = std::from_chars(text.data(), end, tile);
    if (eq == std::string::npos || eq + 1 == text.size() || ec != std::errc{} || stop != end ||
        tile >= ipu_sim::tile_count) {
      return bad_option(fmt::format("--dump-tile wants PHYS=FILE with PHYS below {}, not '{}'",
                                    ipu_sim::tile_count, spec));
    }
    dumps.push_back(Dump{card, tile, text.substr(eq + 1)});
  }

  if (!log_level.empty()) {
    const auto level = parse_level(log_level);
    if (!level) return bad_option(fmt::format("unknown log level '{}'", log_level));
    support::log::set_sink(support::log::stderr_sink(), *level);
  }

  // Each card traces to its own target; cards traced to standard error
  // share it, line by line.
  std::vector<std::unique_ptr<TraceFile>> trace_files;
  std::vector<std::FILE*> trace_out(cards, nullptr);
  for (const std::string& target : trace_targets) {
    const CardValue v = card_value(target == "true" ? std::string() : target);
    ipu_sim::SimulatedC600* card = card_of(v, "--trace", target);
    if (card == nullptr) return 2;
    std::FILE* out = stderr;
    if (!v.value.empty() && v.value != "true" && v.value != "-") {
      auto output = support::OutputFile::create(v.value);
      if (!output) return bad_option(fmt::format("{}: {}", v.value, output.error().display()));
      auto file = std::make_unique<TraceFile>(v.value, std::move(*output));
      const int copy = ::fcntl(file->output.descriptor(), F_DUPFD_CLOEXEC, 0);
      file->stream = copy < 0 ? nullptr : ::fdopen(copy, "w");
      if (file->stream == nullptr) {
        const support::IoError error = support::IoError::last();
        if (copy >= 0) ::close(copy);
        return bad_option(fmt::format("{}: {}", v.value, error.display()));
      }
      out = file->stream;
      trace_files.push_back(std::move(file));
    }
    trace_out[v.card] = out;
    card->trace().set_sink(
        [out](const ipu_sim::Transaction& t) {
          support::print(out, "{}\n", ipu_sim::format_transaction(t));
        },
        false);
    card->trace().enable(true);
  }
  for (const std::string& spec : trace_tile_specs) {
    const CardValue v = card_value(spec);
    ipu_sim::SimulatedC600* card = card_of(v, "--trace-tile", spec);
    if (card == nullptr) return 2;
    std::uint32_t tile = 0;
    const auto [stop, ec] = std::from_chars(v.value.data(), v.value.data() + v.value.size(), tile);
    if (v.value.empty() || ec != std::errc{} || stop != v.value.data() + v.value.size() ||
        tile >= ipu_sim::tile_count) {
      return bad_option(fmt::format("--trace-tile {} is not below {}", spec, ipu_sim::tile_count));
    }
    std::FILE* out = trace_out[v.card] != nullptr ? trace_out[v.card] : stderr;
    card->trace_tile(tile, [out](const ipu_sim::ExecutedInstruction& step) {
      support::print(out, "tile {} pc {:#010x} {:#010x} {:<28} {}\n", step.tile, step.pc, step.word,
                     step.disassembly, step.effect);
    });
  }

  // The cards check that the configuration the command was given is the
  // one in place when the load begins.
  if (const auto parsed = breakcheck::parse_options(command); parsed && parsed->config) {
    if (const auto config = support::read_file(*parsed->config, support::input_limit)) {
      for (std::uint32_t i = 0; i < cards; ++i) host.card(i).expect_configuration(*config);
    }
  }

  int status = 0;
  if (!check_path.empty()) {
    const auto parsed = breakcheck::parse_options(command);
    if (!parsed || !parsed->config) {
      return bad_option("--check-recording FILE wants the recorded run's CONFIG and SDK");
    }
    status = ipu_replay::check_recording_command(check_path, *parsed->config, *parsed->sdk, host,
                                                 stdout, stderr);
    // The command's run checks its own standard output; this list is ours.
    if (auto written = support::finish(stdout, "standard output"); !written) {
      support::print(stderr, "breakcheck-sim: {}\n", support::chain(written.error()));
      status = 1;
    }
  } else {
    status = breakcheck::run_main(command, host, stdout, stderr);
  }
  for (std::uint32_t i = 0; i < cards; ++i) host.card(i).trace().flush();
  int trace_status = 0;
  for (const auto& file : trace_files) {
    if (auto finished = file->finish(); !finished) {
      support::print(stderr, "breakcheck-sim: {}\n", support::chain(finished.error()));
      trace_status = 1;
    }
  }

  int dump_status = 0;
  for (const Dump& d : dumps) {
    const std::vector<std::uint8_t> bytes = d.card->dump_tile(d.tile);
    if (bytes.empty()) {
      support::print(stderr, "breakcheck-sim: tile {} was given no image; {} not written\n", d.tile,
                     d.path);
      dump_status = 1;
      continue;
    }
    if (const auto written = support::write_file(d.path, bytes); !written) {
      support::print(stderr, "breakcheck-sim: {}: {}\n", d.path, written.error().display());
      dump_status = 1;
    }
  }
  // A host that broke a rule of a card fails, whatever the command made of
  // it.
  bool violated = false;
  for (std::uint32_t i = 0; i < cards; ++i) {
    for (const std::string& violation : host.card(i).violations()) {
      if (cards == 1) {
        support::print(stderr, "breakcheck-sim: card: {}\n", violation);
      } else {
        support::print(stderr, "breakcheck-sim: card {}: {}\n", host.card(i).path(), violation);
      }
      violated = true;
    }
  }
  if (status != 0) return leave_without_teardown(status);
  if (violated || trace_status != 0) return leave_without_teardown(1);
  return leave_without_teardown(dump_status);
}

}  // namespace

int main(int argc, char** argv) {
  return support::command_main([&] { return run_sim(argc, argv); });
}
