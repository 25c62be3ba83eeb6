/*
 * Prints each stage's duration as one line of key=value pairs, build stages first and then each
 * card's in result order, and flushes once at the end.
 */
#include <fmt/format.h>

#include "breakcheck/readers.hpp"
#include "support/stream.hpp"

namespace breakcheck {

namespace {

// The default period is one second, so 1500000 ns prints as 0.001500.
double seconds(std::chrono::nanoseconds duration) {
  return std::chrono::duration<double>(duration).count();
}

}  // namespace

void write_timings(const RunResult& result, std::FILE* err) {
  for (const Stage& stage : result.build_stages) {
    support::print(err, "timing device=build stage={} seconds={:.6f}\n", stage.name,
                   seconds(stage.duration));
  }
  for (const CardResult& card : result.cards) {
    for (const Stage& stage : card.stages) {
      support::print(err, "timing device={} stage={} seconds={:.6f}\n", card.device, stage.name,
                     seconds(stage.duration));
    }
  }
  support::flush(err);
}

}  // namespace breakcheck
