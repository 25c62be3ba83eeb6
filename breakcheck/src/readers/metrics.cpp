// The result in the Prometheus text exposition format (version 0.0.4), for
// node_exporter's textfile collector. The metric names are fixed so that
// operators' alert rules hold across versions:
//
//   breakcheck_run_success                            1 the run passed, 0 it failed
//   breakcheck_run_error_info{reason}                 1, the run's first failure, when it failed
//   breakcheck_cards_expected                         with --expect-cards
//   breakcheck_cards_found                            the devices the run selected
//   breakcheck_card_success{device}                   1 passed, 0 failed
//   breakcheck_card_error_info{device,reason}         1, why the card failed
//   breakcheck_card_info{device,pci_address}          1, where the system names the card
//   breakcheck_stage_duration_seconds{device,stage}   device "build" for the build
//   breakcheck_build_info{cache}                      1, "hit" or "compile" for the runtime
//   breakcheck_report_info{device,exception}          1, once the report was read
//   breakcheck_failing_tiles{device}                  with --tiles all
//   breakcheck_last_run_timestamp_seconds             when the run ended
//
// The build's runtime stage is "runtime" whether the kernel cache held it or
// not (breakcheck_build_info says which), so its series stays one series.
//
// One file may serve several runs over different devices: a run that named
// its devices (--device) keeps the per-device series of the file's other
// devices, so that probing one card leaves the others' results standing. A
// run over every device (--all-devices, or a device list that failed) owns
// the whole file. The run-wide series are always the last run's.
//
// The collector may read the directory at any moment, so the file goes
// through support::OutputFile, a temporary file beside it renamed over it:
// a reader sees the old file or the new one, never half of one.

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "breakcheck/readers.hpp"
#include "support/escape.hpp"
#include "support/file.hpp"
#include "support/output_file.hpp"

namespace breakcheck {

namespace {

// Far beyond any file this writes; a larger one is not ours to merge.
constexpr std::uint64_t previous_file_limit = std::uint64_t{4} << 20;

// The families that carry one device's result, kept for the devices a run
// did not probe.
constexpr std::array<std::string_view, 6> device_families = {
    "breakcheck_card_success",           "breakcheck_card_error_info", "breakcheck_card_info",
    "breakcheck_stage_duration_seconds", "breakcheck_report_info",     "breakcheck_failing_tiles",
};

// Label values are valid UTF-8 (bytes that are not become U+FFFD, as in the
// JSON document) and escape backslash, double quote and line feed.
std::string label(std::string_view value) {
  return support::escaped(value, support::Escaping::quotes_and_lines);
}

double seconds(std::chrono::nanoseconds duration) {
  return std::chrono::duration<double>(duration).count();
}

// The build's stage name in the metrics: the runtime's stage is one series
// whether it compiled or came from the cache.
std::string_view build_stage_name(std::string_view name) {
  if (name == "runtime_compile" || name == "runtime_cache_hit") return "runtime";
  return name;
}

// The run's first failure, as the reason of breakcheck_run_error_info.
std::optional<std::string> run_failure(const RunResult& result) {
  if (result.error) return result.error->display();
  for (const CardResult& card : result.cards) {
    if (card.passed) continue;
    return fmt::format("{}: {}", card.device,
                       card.error ? card.error->display() : std::string("failed"));
  }
  if (result.cards_missing()) return result.cards_missing_message();
  if (!result.output_errors.empty()) return result.output_errors.front().display();
  if (result.cards.empty()) return std::string("no card was probed");
  return std::nullopt;
}

// The series of the previous file that a run keeps: those of the devices it
// did not probe, by family. The device label is compared in its written,
// escaped form, which is the same for the same device.
std::map<std::string, std::vector<std::string>> kept_series(const RunResult& result,
                                                            std::string_view previous) {
  std::map<std::string, std::vector<std::string>> kept;
  if (result.every_device || result.devices.empty()) return kept;
  std::set<std::string> probed{"build"};
  for (const std::string& device : result.devices) probed.insert(label(device));
  std::size_t at = 0;
  while (at < previous.size()) {
    std::size_t end = previous.find('\n', at);
    if (end == std::string_view::npos) end = previous.size();
    const std::string_view line = previous.substr(at, end - at);
    at = end + 1;
    const std::size_t brace = line.find('{');
    if (line.empty() || line.front() == '#' || brace == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, brace);
    if (std::find(device_families.begin(), device_families.end(), name) == device_families.end()) {
      continue;
    }
    constexpr std::string_view device_label = "device=\"";
    if (line.substr(brace + 1, device_label.size()) != device_label) continue;
    const std::size_t value_start = brace + 1 + device_label.size();
    std::size_t value_end = value_start;
    while (value_end < line.size() && line[value_end] != '"') {
      value_end += line[value_end] == '\\' ? 2 : 1;
    }
    if (value_end >= line.size()) continue;
    const std::string device(line.substr(value_start, value_end - value_start));
    if (probed.contains(device)) continue;
    kept[std::string(name)].emplace_back(line);
  }
  return kept;
}

// Writes a family: its header, the run's samples, then the kept ones.
class Families {
 public:
  Families(std::string& text, std::map<std::string, std::vector<std::string>> kept)
      : text_(text), kept_(std::move(kept)) {}

  void begin(std::string_view name, std::string_view help) {
    flush();
    text_ += fmt::format("# HELP {} {}\n# TYPE {} gauge\n", name, help, name);
    open_ = name;
  }
  [[nodiscard]] bool keeps(const std::string& name) const { return kept_.contains(name); }
  void flush() {
    if (open_.empty()) return;
    if (auto it = kept_.find(open_); it != kept_.end()) {
      for (const std::string& line : it->second) text_ += line + "\n";
    }
    open_.clear();
  }

 private:
  std::string& text_;
  std::map<std::string, std::vector<std::string>> kept_;
  std::string open_;
};

}  // namespace

std::string metrics_document(const RunResult& result, std::string_view previous) {
  std::string text;
  Families family(text, kept_series(result, previous));

  family.begin("breakcheck_run_success",
               "Whether the last run passed (1) or failed (0), whatever failed.");
  text += fmt::format("breakcheck_run_success {}\n", result.succeeded() ? 1 : 0);
  family.begin("breakcheck_run_error_info",
               "Why the last run failed: its first failure, as a label (always 1).");
  if (const auto failure = run_failure(result)) {
    text += fmt::format("breakcheck_run_error_info{{reason=\"{}\"}} 1\n", label(*failure));
  }
  if (result.cards_expected) {
    family.begin("breakcheck_cards_expected", "The cards the host should have (--expect-cards).");
    text += fmt::format("breakcheck_cards_expected {}\n", *result.cards_expected);
  }
  family.begin("breakcheck_cards_found", "The devices the last run selected.");
  text += fmt::format("breakcheck_cards_found {}\n", result.cards_found());

  family.begin("breakcheck_card_success", "Whether the card passed the probe (1) or failed (0).");
  if (result.cards.empty()) {
    // Failed before any card was reached: every selected card counts as
    // failed, so that an alert on the card fires.
    for (const std::string& device : result.devices) {
      text += fmt::format("breakcheck_card_success{{device=\"{}\"}} 0\n", label(device));
    }
  }
  for (const CardResult& card : result.cards) {
    text += fmt::format("breakcheck_card_success{{device=\"{}\"}} {}\n", label(card.device),
                        card.passed ? 1 : 0);
  }

  family.begin("breakcheck_card_error_info", "Why the card failed, as a label (always 1).");
  for (const CardResult& card : result.cards) {
    if (!card.error) continue;
    text += fmt::format("breakcheck_card_error_info{{device=\"{}\",reason=\"{}\"}} 1\n",
                        label(card.device), label(card.error->display()));
  }

  family.begin("breakcheck_card_info", "The card's identity where the system names it (always 1).");
  for (const CardResult& card : result.cards) {
    if (!card.pci_address) continue;
    text += fmt::format("breakcheck_card_info{{device=\"{}\",pci_address=\"{}\"}} 1\n",
                        label(card.device), label(*card.pci_address));
  }

  family.begin("breakcheck_stage_duration_seconds",
               "How long a stage of the run took; device \"build\" for the build's stages.");
  for (const Stage& stage : result.build_stages) {
    text +=
        fmt::format("breakcheck_stage_duration_seconds{{device=\"build\",stage=\"{}\"}} {:.9f}\n",
                    label(build_stage_name(stage.name)), seconds(stage.duration));
  }
  for (const CardResult& card : result.cards) {
    for (const Stage& stage : card.stages) {
      text +=
          fmt::format("breakcheck_stage_duration_seconds{{device=\"{}\",stage=\"{}\"}} {:.9f}\n",
                      label(card.device), label(stage.name), seconds(stage.duration));
    }
  }

  family.begin("breakcheck_build_info",
               "Whether the build's runtime came from the kernel cache (cache=\"hit\") or was "
               "compiled (always 1).");
  for (const Stage& stage : result.build_stages) {
    if (stage.name == "runtime_cache_hit" || stage.name == "runtime_compile") {
      text += fmt::format("breakcheck_build_info{{cache=\"{}\"}} 1\n",
                          stage.name == "runtime_cache_hit" ? "hit" : "compile");
    }
  }

  family.begin("breakcheck_report_info",
               "The exception the card's first tile reported, as a label (always 1).");
  for (const CardResult& card : result.cards) {
    if (!card.report) continue;
    text += fmt::format("breakcheck_report_info{{device=\"{}\",exception=\"{}\"}} 1\n",
                        label(card.device), label(card.report->exception));
  }

  // Another device's count from an earlier run with --tiles all stays too.
  if (result.tiles == TileSelection::All || family.keeps("breakcheck_failing_tiles")) {
    family.begin("breakcheck_failing_tiles",
                 "Tiles of the card that did not trap with TEXCPT_PBRK0 (with --tiles all).");
    for (const CardResult& card : result.cards) {
      // A card that failed before its tiles were checked has no count.
      if (card.tiles_checked == 0) continue;
      text += fmt::format("breakcheck_failing_tiles{{device=\"{}\"}} {}\n", label(card.device),
                          card.failing_tiles.size());
    }
  }

  family.begin("breakcheck_last_run_timestamp_seconds",
               "When the last run ended, in seconds since the Unix epoch.");
  const auto ended = std::chrono::duration<double>(result.finished.time_since_epoch()).count();
  text += fmt::format("breakcheck_last_run_timestamp_seconds {:.3f}\n", ended);
  family.flush();
  return text;
}

std::expected<void, support::AnyError> write_metrics(const RunResult& result,
                                                     const std::string& path) {
  // The file as it was, for the series of the devices this run leaves alone;
  // only a regular file of its own, never what a link points to.
  std::string previous;
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    if (auto read = support::read_file(path, previous_file_limit)) {
      previous.assign(read->begin(), read->end());
    }
  }
  const std::string text = metrics_document(result, previous);
  auto fail = [&](const support::IoError& error) {
    return std::unexpected(support::AnyError(error).context(fmt::format("write metrics {}", path)));
  };
  // 0644 whatever the umask: the collector usually runs as another user.
  // The temporary's leading dot keeps the collector, which reads only
  // "*.prom", off it.
  auto file = support::OutputFile::create(path, {.mode = 0644, .exact_mode = true});
  if (!file) return fail(file.error());
  if (auto written = file->write(text); !written) return fail(written.error());
  if (auto committed = file->commit(); !committed) return fail(committed.error());
  return {};
}

}  // namespace breakcheck
