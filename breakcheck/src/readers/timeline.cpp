// The stages as Chrome's trace-event format, which Perfetto and
// chrome://tracing open: complete events ("ph": "X") with times in
// microseconds, one thread track for the build and one per card.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "breakcheck/readers.hpp"
#include "document_file.hpp"
#include "support/file.hpp"

namespace breakcheck {

namespace {

using nlohmann::json;

// Keeps the fraction, so 1500 ns becomes 1.5 and stages shorter than a microsecond do not collapse
// to zero.
double micros(std::chrono::nanoseconds duration) {
  return std::chrono::duration<double, std::micro>(duration).count();
}

constexpr int process_id = 1;

// A metadata event ("ph": "M") that labels a track. The viewer matches it to stages by pid and
// tid, so both must equal what add_stages writes for the same track.
json track_name(int track, const std::string& name) {
  return json{{"name", "thread_name"},
              {"ph", "M"},
              {"pid", process_id},
              {"tid", track},
              {"args", json{{"name", name}}}};
}

// Stage starts count from their own track's start, so track_start is added to put every track on
// one time axis: a track starting at 2 ms with a stage at 0.5 ms gives a ts of 2500.
void add_stages(json& events, int track, const std::string& category,
                std::chrono::nanoseconds track_start, const std::vector<Stage>& stages) {
  for (const Stage& stage : stages) {
    events.push_back(json{{"name", stage.name},
                          {"cat", category},
                          {"ph", "X"},
                          {"pid", process_id},
                          {"tid", track},
                          {"ts", micros(track_start + stage.start)},
                          {"dur", micros(stage.duration)}});
  }
}

}  // namespace

std::string timeline_document(const RunResult& result) {
  json events = json::array();
  events.push_back(json{{"name", "process_name"},
                        {"ph", "M"},
                        {"pid", process_id},
                        {"tid", 0},
                        {"args", json{{"name", "breakcheck"}}}});
  events.push_back(track_name(0, "build"));
  add_stages(events, 0, "build", result.build_start, result.build_stages);
  // Track 0 is the build, so cards count from 1 in result order. The number, not the device name,
  // keeps tracks apart.
  int track = 1;
  for (const CardResult& card : result.cards) {
    events.push_back(track_name(track, card.device));
    add_stages(events, track, "card", card.host_start, card.stages);
    ++track;
  }
  // displayTimeUnit only chooses how the viewer shows times; ts and dur stay in microseconds.
  const json document{{"traceEvents", std::move(events)}, {"displayTimeUnit", "ms"}};
  // Stage and device names that are not UTF-8 get U+FFFD here instead of making dump throw.
  return document.dump(1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::expected<void, support::AnyError> write_timeline(const RunResult& result,
                                                      const std::string& path) {
  return write_document(path, {.what = "timeline", .text = timeline_document(result)});
}

}  // namespace breakcheck
