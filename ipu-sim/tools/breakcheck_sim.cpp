// breakcheck-sim [options] CONFIG SDK: the very same probe command as
// breakcheck, run on the simulated C600 card instead of /dev/ipu0. Without
// options it prints exactly what breakcheck prints; the options only add
// the card's trace, log events, faults and tile dumps on the side. When the
// card saw the host break one of its rules, each violation follows the
// command's own output as a line on standard error and the exit status is
// 1 even if the command succeeded.

#include <cctype>
#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "breakcheck/run.hpp"
#include "ipu_sim/simulated_c600.hpp"
#include "support/file.hpp"
#include "support/log.hpp"
#include "support/out_of_memory.hpp"

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr && f != stderr) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string fault_help() {
  std::string text = "Inject a fault of the card (repeatable):";
  for (const ipu_sim::FaultDescription& d : ipu_sim::fault_descriptions()) {
    const std::string name =
        d.value.empty() ? std::string(d.name)
                        : fmt::format("{}{}{}", d.name, d.value.starts_with('[') ? "" : "=",
                                      d.value.starts_with('[')
                                          ? fmt::format("[={}", d.value.substr(1))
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

}  // namespace

int run_sim(int argc, char** argv) {
  CLI::App app{"Runs `breakcheck CONFIG SDK` on the simulated C600 card.\n"
               "Without options the output is exactly what breakcheck prints; a bad option "
               "exits 2.\nEvery rule of the card the host broke follows as a line "
               "\"breakcheck-sim: card: ...\" on standard error, and the exit status is then 1."};
  app.name("breakcheck-sim");

  std::vector<std::string> arguments;
  std::string trace_target;
  std::string log_level;
  std::vector<std::string> fault_specs;
  std::vector<std::uint32_t> trace_tiles;
  std::vector<std::string> dump_specs;

  app.add_option("ARGUMENTS", arguments, "CONFIG and SDK, handed to the command as breakcheck gets them")
      ->type_name("CONFIG SDK");
  // A flag, so that it never takes CONFIG for its file; given without a
  // value it reads "true".
  app.add_flag("--trace", trace_target,
               "Trace the card's transactions to standard error, or with --trace=FILE to FILE")
      ->option_text("[=FILE]");
  app.add_option("--log-level", log_level, "Show log events up to LEVEL on standard error "
                                           "(error, warn, info, debug, trace)")
      ->type_name("LEVEL");
  app.add_option("--fault", fault_specs, fault_help())->type_name("NAME[=VALUE]")->allow_extra_args(false);
  app.add_option("--trace-tile", trace_tiles,
                 "Trace each instruction physical tile PHYS executes (to the trace's target)")
      ->type_name("PHYS")
      ->allow_extra_args(false);
  app.add_option("--dump-tile", dump_specs,
                 "After the run, write tile PHYS's memory from 0x4c000 to the end of its image "
                 "to FILE")
      ->type_name("PHYS=FILE")
      ->allow_extra_args(false);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }

  ipu_sim::SimulatedC600 card;

  for (const std::string& spec : fault_specs) {
    const std::size_t eq = spec.find('=');
    const std::string name = spec.substr(0, eq);
    std::optional<std::string_view> value;
    if (eq != std::string::npos) value = std::string_view(spec).substr(eq + 1);
    if (const auto applied = ipu_sim::apply_fault(card.faults(), name, value); !applied) {
      fmt::print(stderr, "breakcheck-sim: {}\n", applied.error());
      return 2;
    }
  }

  struct Dump {
    std::uint32_t tile;
    std::string path;
  };
  std::vector<Dump> dumps;
  for (const std::string& spec : dump_specs) {
    const std::size_t eq = spec.find('=');
    std::uint32_t tile = 0;
    const char* end = spec.data() + (eq == std::string::npos ? spec.size() : eq);
    const auto [stop, ec] = std::from_chars(spec.data(), end, tile);
    if (eq == std::string::npos || eq + 1 == spec.size() || ec != std::errc{} || stop != end ||
        tile >= ipu_sim::tile_count) {
      fmt::print(stderr, "breakcheck-sim: --dump-tile wants PHYS=FILE with PHYS below {}, not '{}'\n",
                 ipu_sim::tile_count, spec);
      return 2;
    }
    dumps.push_back(Dump{tile, spec.substr(eq + 1)});
  }

  if (!log_level.empty()) {
    const auto level = parse_level(log_level);
    if (!level) {
      fmt::print(stderr, "breakcheck-sim: unknown log level '{}'\n", log_level);
      return 2;
    }
    support::log::set_sink(support::log::stderr_sink(), *level);
  }

  File trace_file;
  if (!trace_target.empty() || !trace_tiles.empty()) {
    if (trace_target.empty() || trace_target == "true" || trace_target == "-") {
      trace_file.reset(stderr);
    } else {
      trace_file.reset(std::fopen(trace_target.c_str(), "w"));
      if (!trace_file) {
        fmt::print(stderr, "breakcheck-sim: {}: {}\n", trace_target,
                   support::IoError::last().display());
        return 2;
      }
    }
  }
  std::FILE* trace_out = trace_file.get();
  if (!trace_target.empty()) {
    card.trace().set_sink(
        [trace_out](const ipu_sim::Transaction& t) {
          fmt::print(trace_out, "{}\n", ipu_sim::format_transaction(t));
        },
        false);
    card.trace().enable(true);
  }
  for (std::uint32_t tile : trace_tiles) {
    if (tile >= ipu_sim::tile_count) {
      fmt::print(stderr, "breakcheck-sim: --trace-tile {} is not below {}\n", tile,
                 ipu_sim::tile_count);
      return 2;
    }
    card.trace_tile(tile, [trace_out](const ipu_sim::ExecutedInstruction& step) {
      fmt::print(trace_out, "tile {} pc {:#010x} {:#010x} {:<28} {}\n", step.tile, step.pc,
                 step.word, step.disassembly, step.effect);
    });
  }

  // The card checks that the configuration the command was given is the
  // one in place when the load begins.
  if (!arguments.empty()) {
    if (const auto config = support::read_file(arguments[0], support::input_limit)) card.expect_configuration(*config);
  }

  const int status = breakcheck::run_main(arguments, card, stdout, stderr);
  card.trace().flush();

  int dump_status = 0;
  for (const Dump& d : dumps) {
    const std::vector<std::uint8_t> bytes = card.dump_tile(d.tile);
    if (bytes.empty()) {
      fmt::print(stderr, "breakcheck-sim: tile {} was given no image; {} not written\n", d.tile,
                 d.path);
      dump_status = 1;
      continue;
    }
    if (const auto written = support::write_file(d.path, bytes); !written) {
      fmt::print(stderr, "breakcheck-sim: {}: {}\n", d.path, written.error().display());
      dump_status = 1;
    }
  }
  // A host that broke a rule of the card fails, whatever the command made
  // of it.
  for (const std::string& violation : card.violations()) {
    fmt::print(stderr, "breakcheck-sim: card: {}\n", violation);
  }
  if (status != 0) return status;
  if (!card.violations().empty()) return 1;
  return dump_status;
}

int main(int argc, char** argv) {
  return support::guard_main([&] { return run_sim(argc, argv); });
}
