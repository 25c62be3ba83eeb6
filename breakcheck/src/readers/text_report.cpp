// The report as people read it: the probe's report line per card on
// standard output, "Error: " reports on standard error.

#include <fmt/format.h>

#include "breakcheck/readers.hpp"
#include "support/stream.hpp"

namespace breakcheck {

void write_text_report(const RunResult& result, std::FILE* out, std::FILE* err) {
  if (result.error) {
    support::print(err, "Error: {}\n", support::report(*result.error));
    support::flush(err);
    return;
  }
  const bool several = result.devices.size() > 1;
  for (const CardResult& card : result.cards) {
    const std::string prefix = several ? fmt::format("device={} ", card.device) : std::string();
    if (card.report) {
      const TileState& t = *card.report;
      support::print(out, "{}tile={} context_state={} pc={:#010x} status={:#010x} exception={}\n",
                     prefix, t.physical.number(), t.context_state, t.pc, t.status, t.exception);
    }
    for (const TileState& t : card.failing_tiles) {
      support::print(
          out, "{}tile={} logical={} context_state={} pc={:#010x} status={:#010x} exception={}\n",
          prefix, t.physical.number(), t.logical.number(), t.context_state, t.pc, t.status,
          t.exception);
    }
    if (result.tiles == TileSelection::All && card.passed) {
      support::print(out, "{}tiles={} trapped={}\n", prefix, card.tiles_checked,
                     card.tiles_trapped);
    }
    // The report line goes out before its card's error, as it always did.
    support::flush(out);
    if (card.error) {
      if (several) {
        support::print(err, "Error: device={}: {}\n", card.device, support::report(*card.error));
      } else {
        support::print(err, "Error: {}\n", support::report(*card.error));
      }
      support::flush(err);
    }
  }
  if (result.cards_missing()) {
    support::print(err, "Error: {}\n", result.cards_missing_message());
    support::flush(err);
  }
}

}  // namespace breakcheck
