#pragma once
// The readers of a run's result, side by side: each presents the same
// RunResult in its own form and knows nothing of the others or of devices.

#include <cstdio>
#include <expected>
#include <string>
#include <string_view>

#include "breakcheck/result.hpp"
#include "support/error.hpp"

namespace breakcheck {

// The report lines on `out` and the error reports on `err`. One card reads
// exactly as the probe always did; with several, every line starts with
// "device=PATH " and a failed card's report with "Error: device=PATH: ".
// Writes through support::print: a failed write is left for run_main to
// find with support::finish.
void write_text_report(const RunResult& result, std::FILE* out, std::FILE* err);

// One JSON document (docs/json-output.md), whether the run passed or not.
[[nodiscard]] std::string json_document(const RunResult& result);
void write_json(const RunResult& result, std::FILE* out);

// "timing device={PATH|build} stage={name} seconds={:.6f}", one line per
// stage: the build's first, then each card's in device order.
void write_timings(const RunResult& result, std::FILE* err);

// The stages as Chrome trace-event JSON: one track for the build, one per
// card, each card's starting at the host time its open began.
[[nodiscard]] std::string timeline_document(const RunResult& result);
[[nodiscard]] std::expected<void, support::AnyError> write_timeline(const RunResult& result,
                                                                    const std::string& path);

// The Prometheus text exposition of the result, and its atomic write
// (support::OutputFile: a temporary file in the same directory, then a
// rename). Like every output file, the timeline is written the same way.
// `previous` is the file as the last run left it: a run over named devices
// keeps the series of the other devices in it.
[[nodiscard]] std::string metrics_document(const RunResult& result, std::string_view previous = {});
[[nodiscard]] std::expected<void, support::AnyError> write_metrics(const RunResult& result,
                                                                   const std::string& path);

// Every card's tiles as one SVG picture, the cards side by side: each tile
// where it lies on the chip (23 rows of 64 physical tiles), coloured by
// whether it trapped as expected, stopped with another exception, never
// stopped or was not read, with its numbers and state as its tooltip.
[[nodiscard]] std::string tile_map_document(const RunResult& result);
[[nodiscard]] std::expected<void, support::AnyError> write_tile_map(const RunResult& result,
                                                                    const std::string& path);

}  // namespace breakcheck
