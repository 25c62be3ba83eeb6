// The run: choose the devices, read CONFIG, build the application once, read
// the bootloader, then one card job per device, concurrently, each with its
// own runtime. What happened goes into a RunResult; run_main hands it to the
// readers the options ask for.

#include "breakcheck/run.hpp"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "breakcheck/probe.hpp"
#include "breakcheck/readers.hpp"
#include "build.hpp"
#include "card_job.hpp"
#include "devices.hpp"
#include "recordings.hpp"
#include "runtime_source.hpp"
#include "setup_check.hpp"
#include "ipu_driver/exchange_buffer.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_recording/header.hpp"
#include "ipu_runtime/runtime.hpp"
#include "support/file.hpp"
#include "support/stream.hpp"

namespace breakcheck {

namespace {

using support::AnyError;

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "unknown";
  return name;
}

// Runs every card job, at most `jobs` at once, each on its own thread.
// Results land at their device's index, so the order is the devices' order
// whatever order the jobs finish in.
std::vector<CardResult> run_cards(const std::function<ipu_driver::Platform&(std::size_t)>& platform,
                                  const std::vector<std::string>& devices, const CardInputs& inputs,
                                  std::size_t jobs) {
  std::vector<CardResult> results(devices.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i = next++; i < devices.size(); i = next++) {
      // Out of memory on a worker is that card's failure; escaping the
      // thread it would end the process and every other card's report.
      try {
        results[i] = run_card(platform(i), devices[i], inputs);
      } catch (const std::bad_alloc&) {
        results[i].device = devices[i];
        results[i].error = AnyError::message("out of memory");
      }
    }
  };
  std::vector<std::thread> threads;
  const std::size_t count = std::min(jobs, devices.size());
  threads.reserve(count);
  for (std::size_t t = 0; t < count; ++t) threads.emplace_back(worker);
  for (std::thread& thread : threads) thread.join();
  return results;
}

}  // namespace

std::string_view version() { return BREAKCHECK_VERSION; }

RunResult run(const Options& options, ipu_driver::Platform& platform) {
  RunResult result;
  result.version = std::string(version());
  result.host = host_name();
  result.started = std::chrono::system_clock::now();
  result.tiles = options.tiles;
  result.cards_expected = options.expect_cards;
  result.every_device = options.all_devices;
  const auto run_start = std::chrono::steady_clock::now();
  auto fail = [&](AnyError error) {
    result.error = std::move(error);
    result.finished = std::chrono::system_clock::now();
    return std::move(result);
  };

  auto devices = select_devices(options, platform);
  if (!devices) return fail(std::move(devices.error()));
  result.devices = std::move(*devices);

  // Every card's calls go through its recording from here on; a failure
  // before the cards ends each recording with that outcome.
  std::optional<Recordings> recordings;
  if (options.record) {
    auto created = Recordings::create(*options.record, result.devices, options, platform);
    if (!created) return fail(std::move(created.error()));
    recordings.emplace(std::move(*created));
  }
  auto fail_before_cards = [&](AnyError error) {
    if (recordings) {
      recordings->end_all(1);
      result.output_errors = recordings->finish();
    }
    return fail(std::move(error));
  };

  const std::string& config_path = *options.config;
  const std::string& sdk = *options.sdk;
  auto config = support::read_file(config_path, config_limit);
  if (!config) {
    return fail_before_cards(AnyError(config.error()).context(fmt::format("read {}", config_path)));
  }
  if (recordings) recordings->note(ipu_recording::config_line(ipu_recording::digest_of(*config)));

  auto runtime = find_runtime_source(options.runtime);
  if (!runtime) return fail_before_cards(std::move(runtime.error()));
  result.build_start = std::chrono::steady_clock::now() - run_start;
  auto application = build_application(sdk, *runtime, result.build_stages);
  if (!application) return fail_before_cards(std::move(application.error()));

  auto bootloader =
      support::read_file(std::filesystem::path(sdk) / bootloader_path, bootloader_file_limit);
  if (!bootloader) {
    // The system's error stays the top line; the file is named below it.
    const std::string path = (std::filesystem::path(sdk) / bootloader_path).string();
    return fail_before_cards(AnyError(bootloader.error().about("bootloader file", path)));
  }
  if (recordings)
    recordings->note(ipu_recording::bootloader_line(ipu_recording::digest_of(*bootloader)));
  auto card_platform = [&](std::size_t index) -> ipu_driver::Platform& {
    return recordings ? recordings->platform(index) : platform;
  };

  const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();
  const CardInputs inputs{
      .application = *application,
      .configuration = *config,
      .bootloader = *bootloader,
      .lock_wait = options.wait,
      .tiles = options.tiles,
      .topology = topology,
      .run_start = run_start,
  };
  if (result.devices.size() == 1) {
    // One card runs on this thread, which its runtime blocks signals on.
    result.cards.push_back(run_card(card_platform(0), result.devices.front(), inputs));
  } else {
    // Blocked here, before any worker starts, so that every worker inherits
    // the mask and no signal lands on a thread in the middle of a load. A
    // stop signal stays pending until a card's wait takes it; the request
    // is then the process's, and every card stops at its next wait.
    if (auto blocked = ipu_driver::block_device_interrupt_signals(platform); !blocked) {
      return fail_before_cards(AnyError(ipu_runtime::RuntimeError(std::move(blocked.error()))));
    }
    result.cards =
        run_cards(card_platform, result.devices, inputs,
                  options.jobs.value_or(static_cast<std::uint32_t>(result.devices.size())));
  }
  for (CardResult& card : result.cards) card.pci_address = pci_address(card.device);
  if (recordings) {
    for (std::size_t i = 0; i < result.cards.size(); ++i) {
      // The status the card's run alone would exit with, which its replay
      // does.
      const CardResult& card = result.cards[i];
      recordings->end(i, card.stop_signal != 0 ? 128 + card.stop_signal : card.passed ? 0 : 1);
    }
    result.output_errors = recordings->finish();
  }
  result.finished = std::chrono::system_clock::now();
  return result;
}

namespace {

// The report counts only once it is delivered: a standard output that could
// not take it (a full disk, a closed descriptor) fails the run, with its
// error on standard error; a failing standard error fails it silently.
int delivered(int status, std::FILE* out, std::FILE* err) {
  if (auto written = support::finish(out, "standard output"); !written) {
    support::print(err, "Error: {}\n", support::report(written.error()));
    status = 1;
  }
  if (!support::finish(err, "standard error")) status = 1;
  return status;
}

}  // namespace

int run_main(std::span<const std::string> arguments, ipu_driver::Platform& platform, std::FILE* out,
             std::FILE* err) {
  auto options = parse_options(arguments);
  if (!options) {
    support::print(err, "Error: {}\n{}\n", options.error().display(), options_usage);
    return delivered(1, out, err);
  }
  if (options->help) {
    support::print(out, "{}", help_text());
    return delivered(0, out, err);
  }
  if (options->version) {
    support::print(out, "breakcheck {}\n", version());
    return delivered(0, out, err);
  }
  if (!options->config) {
    // The usage message stays the error; the hint below it is for people.
    support::print(err, "Error: {}\n{}\n", usage_message, help_hint);
    return delivered(1, out, err);
  }

  if (options->check_setup) {
    const std::vector<SetupFinding> findings = check_setup(*options, platform);
    if (options->format == OutputFormat::Json) {
      write_setup_json(findings, out);
    } else {
      write_setup_text(findings, out);
    }
    return delivered(setup_passed(findings) ? 0 : 1, out, err);
  }

  RunResult result = run(*options, platform);

  // A file that could not be written fails the run, and the JSON and the
  // exit status say so alike.
  std::vector<AnyError> write_errors;
  if (options->metrics) {
    if (auto written = write_metrics(result, *options->metrics); !written) {
      write_errors.push_back(std::move(written.error()));
    }
  }
  if (options->timeline) {
    if (auto written = write_timeline(result, *options->timeline); !written) {
      write_errors.push_back(std::move(written.error()));
    }
  }
  if (options->tile_map) {
    if (auto written = write_tile_map(result, *options->tile_map); !written) {
      write_errors.push_back(std::move(written.error()));
    }
  }
  for (AnyError& error : write_errors) result.output_errors.push_back(std::move(error));
  if (options->format == OutputFormat::Json) {
    write_json(result, out);
  } else {
    write_text_report(result, out, err);
  }
  if (options->timings) write_timings(result, err);
  for (const AnyError& error : result.output_errors) {
    support::print(err, "Error: {}\n", support::report(error));
  }
  // A run that a stop signal ended exits as a process that signal ended
  // would appear to a shell: 128 + the signal's number (143 for SIGTERM),
  // whatever became of its report.
  const int status = delivered(result.succeeded() ? 0 : 1, out, err);
  if (const int stop = result.stop_signal(); stop != 0) return 128 + stop;
  return status;
}

}  // namespace breakcheck
