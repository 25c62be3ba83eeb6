// The result as one JSON document for scripts; docs/json-output.md describes
// the schema, and schema_version changes whenever a field changes meaning.

#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "breakcheck/readers.hpp"
#include "support/stream.hpp"

namespace breakcheck {

namespace {

using nlohmann::json;

constexpr int schema_version = 1;

// RFC 3339 in UTC with milliseconds: "2026-12-18T19:40:00.123Z".
std::string utc_time(std::chrono::system_clock::time_point at) {
  const auto since = at.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  // What is left after the whole seconds are taken off: 12.345 s since the epoch gives 12 and 345.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds);
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  // std::tm counts years from 1900 and months from 0, hence the two additions.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                     millis.count());
}

// Keeps the fraction: 1500000000 ns gives 1.5.
double seconds(std::chrono::nanoseconds duration) {
  return std::chrono::duration<double>(duration).count();
}

json error_json(const support::AnyError& error) {
  json causes = json::array();
  // Starts at the error's source, not the error itself, whose text is already the message. The
  // causes run from the outermost to the root, and an error without one gives an empty array.
  for (const support::Error* cause = error.source(); cause != nullptr; cause = cause->source()) {
    causes.push_back(cause->display());
  }
  return json{{"message", error.display()}, {"causes", std::move(causes)}};
}

json stages_json(const std::vector<Stage>& stages) {
  json list = json::array();
  for (const Stage& stage : stages) {
    list.push_back(json{{"name", stage.name},
                        {"start_seconds", seconds(stage.start)},
                        {"seconds", seconds(stage.duration)}});
  }
  return list;
}

json tile_json(const TileState& t) {
  return json{{"tile", t.physical.number()},
              {"logical", t.logical.number()},
              {"context_state", t.context_state},
              {"pc", t.pc},
              {"status", t.status},
              {"exception", t.exception}};
}

// A missing report, error or PCI address is written as null, so these keys are present for every
// card. The explicit json(nullptr) gives both branches of each conditional the same type.
json card_json(const CardResult& card, TileSelection tiles) {
  json c{{"device", card.device},
         {"passed", card.passed},
         {"report", card.report ? tile_json(*card.report) : json(nullptr)},
         {"error", card.error ? error_json(*card.error) : json(nullptr)},
         {"stages", stages_json(card.stages)},
         {"pci_address", card.pci_address ? json(*card.pci_address) : json(nullptr)}};
  // Only a run over all tiles has these three keys; a script must expect them to be absent
  // otherwise, rather than null or 0.
  if (tiles == TileSelection::All) {
    json failing = json::array();
    for (const TileState& t : card.failing_tiles) failing.push_back(tile_json(t));
    c["tiles_checked"] = card.tiles_checked;
    c["tiles_trapped"] = card.tiles_trapped;
    c["failing_tiles"] = std::move(failing);
  }
  return c;
}

}  // namespace

// Builds the whole document in memory. nlohmann::json sorts object keys by default, so the output
// does not follow the order written here, while the arrays keep the order of the result's lists.
std::string json_document(const RunResult& result) {
  json cards = json::array();
  for (const CardResult& card : result.cards) cards.push_back(card_json(card, result.tiles));
  json output_errors = json::array();
  for (const support::AnyError& error : result.output_errors) {
    output_errors.push_back(error_json(error));
  }
  // Each inner pair whose first element is a string becomes a key and its value. A run that failed
  // before reaching a card still gives a full document, with "cards" as an empty array.
  const json document{
      {"schema_version", schema_version},
      {"tool", "breakcheck"},
      {"version", result.version},
      {"host", result.host},
      {"start_time", utc_time(result.started)},
      {"end_time", utc_time(result.finished)},
      {"passed", result.succeeded()},
      {"tiles", result.tiles == TileSelection::All ? "all" : "first"},
      {"devices", result.devices},
      {"cards_expected", result.cards_expected ? json(*result.cards_expected) : json(nullptr)},
      {"cards_found", result.cards_found()},
      {"error", result.error ? error_json(*result.error) : json(nullptr)},
      {"build", json{{"stages", stages_json(result.build_stages)}}},
      {"cards", std::move(cards)},
      {"output_errors", std::move(output_errors)},
  };
  // Messages may carry bytes of the operating system or of a path that are
  // not UTF-8; they are replaced rather than ending the document.
  return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// The text is complete before the first byte goes out, so an exception while building it leaves
// `out` untouched.
void write_json(const RunResult& result, std::FILE* out) {
  const std::string text = json_document(result);
  support::put(out, text);
  support::flush(out);
}

}  // namespace breakcheck
