// One card, from open to release. The stages are timed on the card's own
// platform clock, so on the simulated card they are virtual and exact.
//
// The trap poll: with --tiles first, context 0 of the application's first
// tile is read until it reports the trapped state or the 2-second deadline
// passes, as the probe always did. With --tiles all, every tile's state is
// read in one sweep per round, and only the tiles still pending are read
// again, under the same single deadline; the slower debug reads (status,
// and the program counter of a failing tile) come after the sweep, once per
// tile that needs them. Both polls sleep trap_poll_interval between rounds
// in the platform's sleep, so that a stop signal ends them as it ends the
// driver's waits.
//
// A stop signal taken by any wait ends the job: the card is released as on
// any failure and the job's error is just "stopped by SIGTERM", whichever
// layer waited, since the operator asked for it.

#include "card_job.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "breakcheck/probe.hpp"
#include "ipu_driver/tile_exception.hpp"
#include "ipu_runtime/runtime.hpp"
#include "stage_clock.hpp"
#include "support/checked.hpp"

namespace breakcheck {

namespace {

using support::AnyError;

// The error of a job that a stop signal ended.
AnyError stopped(int signal) { return ipu_driver::DriverError::stopped(signal); }

// A card that another probe holds is no fault of the stack: the operator
// reads just that, the driver's error without the runtime's layer around it.
AnyError open_error(ipu_runtime::RuntimeError error) {
  if (error.driver().kind() == ipu_driver::DriverError::Kind::Held) return error.driver();
  if (const int signal = error.driver().stop_signal(); signal != 0) return stopped(signal);
  return AnyError(std::move(error));
}

// Polls context 0 of `tile` until it reports the trapped state. The deadline
// is only consulted after a read that did not see the trap, so a trap seen on
// a read that started after the deadline still counts. Returns the stop
// signal that ended the poll, if one did.
std::expected<int, AnyError> wait_for_trap(const ipu_driver::Device& device,
                                           support::PhysicalTile tile) {
  ipu_driver::Platform& clock = device.platform();
  const auto deadline = clock.now() + poll_deadline;
  while (true) {
    auto state = device.tile_context_state(tile, 0);
    if (!state) return std::unexpected(std::move(state.error()));
    if (*state == trapped_state) return 0;
    const auto now = clock.now();
    if (now >= deadline) {
      return std::unexpected(AnyError::message(std::string(timeout_message)));
    }
    const int stop =
        clock.sleep_for(std::min<std::chrono::nanoseconds>(trap_poll_interval, deadline - now));
    if (stop != 0) return stop;
  }
}

// Sweeps the states of `tiles` until every one has trapped or the deadline
// has passed; returns the tiles still not trapped, in the order given, or
// the stop signal that ended the sweep.
struct Sweep {
  std::vector<support::PhysicalTile> pending;
  int stop = 0;
};
std::expected<Sweep, AnyError> sweep_for_traps(const ipu_driver::Device& device,
                                               std::vector<support::PhysicalTile> pending) {
  ipu_driver::Platform& clock = device.platform();
  const auto deadline = clock.now() + poll_deadline;
  while (true) {
    std::vector<support::PhysicalTile> still;
    for (const support::PhysicalTile tile : pending) {
      auto state = device.tile_context_state(tile, 0);
      if (!state) return std::unexpected(std::move(state.error()));
      if (*state != trapped_state) still.push_back(tile);
    }
    pending = std::move(still);
    const auto now = clock.now();
    if (pending.empty() || now >= deadline) return Sweep{std::move(pending), 0};
    const int stop =
        clock.sleep_for(std::min<std::chrono::nanoseconds>(trap_poll_interval, deadline - now));
    if (stop != 0) return Sweep{std::move(pending), stop};
  }
}

// The state, status and program counter of context 0, in the order the
// report always read them.
std::expected<TileState, AnyError> read_tile(const ipu_driver::Device& device,
                                             support::PhysicalTile tile,
                                             support::LogicalTile logical) {
  TileState t;
  t.physical = tile;
  t.logical = logical;
  auto state = device.tile_context_state(tile, 0);
  if (!state) return std::unexpected(std::move(state.error()));
  auto status = device.read_tile_context_status(tile, 0);
  if (!status) return std::unexpected(std::move(status.error()));
  auto pc = device.read_tile_program_counter(tile, 0);
  if (!pc) return std::unexpected(std::move(pc.error()));
  t.context_state = *state;
  t.status = *status;
  t.pc = *pc;
  t.exception = fmt::format("{}", ipu_driver::TileException::from_status(*status));
  return t;
}

bool trapped_as_expected(const TileState& t) {
  return t.context_state == trapped_state && ipu_driver::TileException::from_status(t.status) ==
                                                 ipu_driver::TileException::PatchedBreak0;
}

// A physical tile the topology does not number is a fault of the build, not
// a number to guess.
std::expected<support::LogicalTile, AnyError> logical_of(const CardInputs& inputs,
                                                         support::PhysicalTile physical) {
  const auto logical = inputs.topology.logical(physical);
  if (!logical) {
    return std::unexpected(AnyError::message(
        fmt::format("physical tile {} has no logical number in the topology", physical.number())));
  }
  return *logical;
}

// The first tile, as the probe always checked it.
std::expected<void, AnyError> probe_first_tile(const ipu_driver::Device& device,
                                               support::PhysicalTile tile, const CardInputs& inputs,
                                               CardResult& result) {
  auto logical = logical_of(inputs, tile);
  if (!logical) return std::unexpected(std::move(logical.error()));
  auto trapped = wait_for_trap(device, tile);
  if (!trapped) return std::unexpected(std::move(trapped.error()));
  if (*trapped != 0) {
    result.stop_signal = *trapped;
    return std::unexpected(stopped(*trapped));
  }
  auto report = read_tile(device, tile, *logical);
  if (!report) return std::unexpected(std::move(report.error()));
  result.report = *report;
  if (!trapped_as_expected(*report)) {
    return std::unexpected(AnyError::message(std::string(wrong_trap_message)));
  }
  return {};
}

// Every tile of the application: one sweep of the states, then the debug
// reads. The first tile's report stays what it always was.
std::expected<void, AnyError> probe_all_tiles(const ipu_driver::Device& device,
                                              const std::vector<support::PhysicalTile>& tiles,
                                              const CardInputs& inputs, CardResult& result) {
  auto swept = sweep_for_traps(device, tiles);
  if (!swept) return std::unexpected(std::move(swept.error()));
  if (swept->stop != 0) {
    result.stop_signal = swept->stop;
    return std::unexpected(stopped(swept->stop));
  }
  const std::vector<support::PhysicalTile>* pending = &swept->pending;
  std::vector<bool> hung(tiles.size(), false);
  {
    std::size_t at = 0;
    for (std::size_t i = 0; i < tiles.size() && at < pending->size(); ++i) {
      if (tiles[i] == (*pending)[at]) {
        hung[i] = true;
        ++at;
      }
    }
  }
  // A tile counts as checked once its reads are done, so that when a read
  // fails part-way the counts still add up: checked = trapped + failing.
  std::optional<AnyError> first_failure;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    auto found = logical_of(inputs, tiles[i]);
    if (!found) return std::unexpected(std::move(found.error()));
    const support::LogicalTile logical = *found;
    auto state = read_tile(device, tiles[i], logical);
    if (!state) return std::unexpected(std::move(state.error()));
    ++result.tiles_checked;
    if (i == 0 && !hung[i]) result.report = *state;
    if (!hung[i] && trapped_as_expected(*state)) {
      ++result.tiles_trapped;
      continue;
    }
    if (!first_failure) {
      first_failure = AnyError::message(
          fmt::format("tile={} logical={}: {}", state->physical.number(), logical.number(),
                      hung[i] ? timeout_message : wrong_trap_message));
    }
    result.failing_tiles.push_back(std::move(*state));
  }
  if (first_failure) {
    return std::unexpected(
        first_failure->context(fmt::format("{} of {} tiles did not trap with TEXCPT_PBRK0",
                                           result.failing_tiles.size(), tiles.size())));
  }
  return {};
}

std::expected<void, AnyError> probe(const ipu_driver::Device& device, const CardInputs& inputs,
                                    CardResult& result) {
  const auto& images = inputs.application.tiles;
  if (images.empty()) {
    return std::unexpected(AnyError::message("the application has no tile images"));
  }
  std::vector<support::PhysicalTile> tiles;
  tiles.reserve(images.size());
  for (const auto& image : images) {
    tiles.push_back(image.physical_tile);
    if (inputs.tiles == TileSelection::First) break;
  }
  if (inputs.tiles == TileSelection::First) {
    return probe_first_tile(device, tiles.front(), inputs, result);
  }
  return probe_all_tiles(device, tiles, inputs, result);
}

}  // namespace

CardResult run_card(ipu_driver::Platform& host, const std::string& device,
                    const CardInputs& inputs) {
  CardResult result;
  result.device = device;
  result.host_start = std::chrono::steady_clock::now() - inputs.run_start;
  ipu_driver::Platform& platform = host.device_platform(device);
  StageClock clock([&platform] { return platform.now(); }, result.stages);
  const ipu_driver::StageHook hook = [&clock](std::string_view stage) { clock.begin(stage); };

  // A job that has not begun when another card's wait took a stop signal
  // does not begin.
  if (const int stop = platform.stop_signal(); stop != 0) {
    result.stop_signal = stop;
    result.error = stopped(stop);
    return result;
  }
  std::optional<ipu_runtime::Runtime> runtime;
  {
    auto opened =
        ipu_runtime::Runtime::open(platform, device, inputs.configuration, inputs.lock_wait, hook);
    if (!opened) {
      clock.end();
      result.stop_signal = opened.error().driver().stop_signal();
      result.error = open_error(std::move(opened.error()));
      return result;
    }
    runtime.emplace(std::move(*opened));
  }
  if (auto loaded = runtime->load(inputs.application, inputs.bootloader, 0, hook); !loaded) {
    result.stop_signal = loaded.error().driver().stop_signal();
    result.error =
        result.stop_signal != 0 ? stopped(result.stop_signal) : AnyError(std::move(loaded.error()));
  } else {
    clock.begin("trap_wait");
    if (auto probed = probe(runtime->device(), inputs, result); !probed) {
      result.error = std::move(probed.error());
    }
  }
  clock.begin("release");
  runtime.reset();
  clock.end();
  result.passed = !result.error;
  return result;
}

}  // namespace breakcheck
