// The result in the Prometheus text exposition format (version 0.0.4), for
// node_exporter's textfile collector. The metric names are fixed so that
// operators' alert rules hold across versions:
//
//   breakcheck_card_success{device}                    1 passed, 0 failed
//   breakcheck_stage_duration_seconds{device,stage}    device "build" for the build
//   breakcheck_report_info{device,exception}           1, once the report was read
//   breakcheck_failing_tiles{device}                   with --tiles all
//   breakcheck_last_run_timestamp_seconds              when the run ended
//
// The collector may read the directory at any moment, so the file is
// written to a temporary file beside it and renamed over it: a reader sees
// the old file or the new one, never half of one.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "breakcheck/readers.hpp"

namespace breakcheck {

namespace {

// Label values escape backslash, double quote and line feed.
std::string label(std::string_view value) {
  std::string escaped;
  for (const char c : value) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

double seconds(std::chrono::nanoseconds duration) {
  return std::chrono::duration<double>(duration).count();
}

void family(std::string& text, std::string_view name, std::string_view help) {
  text += fmt::format("# HELP {} {}\n# TYPE {} gauge\n", name, help, name);
}

support::AnyError write_error(const std::string& path) {
  return support::AnyError(support::IoError::last()).context(fmt::format("write metrics {}", path));
}

}  // namespace

std::string metrics_document(const RunResult& result) {
  std::string text;
  family(text, "breakcheck_card_success", "Whether the card passed the probe (1) or failed (0).");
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

  family(text, "breakcheck_stage_duration_seconds",
         "How long a stage of the run took; device \"build\" for the build's stages.");
  for (const Stage& stage : result.build_stages) {
    text +=
        fmt::format("breakcheck_stage_duration_seconds{{device=\"build\",stage=\"{}\"}} {:.9f}\n",
                    label(stage.name), seconds(stage.duration));
  }
  for (const CardResult& card : result.cards) {
    for (const Stage& stage : card.stages) {
      text +=
          fmt::format("breakcheck_stage_duration_seconds{{device=\"{}\",stage=\"{}\"}} {:.9f}\n",
                      label(card.device), label(stage.name), seconds(stage.duration));
    }
  }

  family(text, "breakcheck_report_info",
         "The exception the card's first tile reported, as a label (always 1).");
  for (const CardResult& card : result.cards) {
    if (!card.report) continue;
    text += fmt::format("breakcheck_report_info{{device=\"{}\",exception=\"{}\"}} 1\n",
                        label(card.device), label(card.report->exception));
  }

  if (result.tiles == TileSelection::All) {
    family(text, "breakcheck_failing_tiles",
           "Tiles of the card that did not trap with TEXCPT_PBRK0 (with --tiles all).");
    for (const CardResult& card : result.cards) {
      // A card that failed before its tiles were checked has no count.
      if (card.tiles_checked == 0) continue;
      text += fmt::format("breakcheck_failing_tiles{{device=\"{}\"}} {}\n", label(card.device),
                          card.failing_tiles.size());
    }
  }

  family(text, "breakcheck_last_run_timestamp_seconds",
         "When the last run ended, in seconds since the Unix epoch.");
  const auto ended = std::chrono::duration<double>(result.finished.time_since_epoch()).count();
  text += fmt::format("breakcheck_last_run_timestamp_seconds {:.3f}\n", ended);
  return text;
}

std::expected<void, support::AnyError> write_metrics(const RunResult& result,
                                                     const std::string& path) {
  const std::string text = metrics_document(result);
  const std::filesystem::path target(path);
  const std::filesystem::path directory =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  // A leading dot keeps the collector, which reads only "*.prom", off it.
  std::string temporary = (directory / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return std::unexpected(write_error(path));
  auto fail = [&] {
    support::AnyError error = write_error(path);
    ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  };
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    done += static_cast<std::size_t>(n);
  }
  // mkstemp makes the file private; the collector usually runs as another
  // user.
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) return fail();
  if (::close(fd) != 0) {
    support::AnyError error = write_error(path);
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    support::AnyError error = write_error(path);
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  }
  return {};
}

}  // namespace breakcheck
