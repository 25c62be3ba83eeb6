#pragma once
// What one run did, as the card jobs and the build leave it: the one model
// that every reader (the text report, JSON, the timings lines, the
// timeline, the metrics file) presents. Readers know nothing of devices or
// of each other.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "breakcheck/options.hpp"
#include "support/error.hpp"
#include "support/tile.hpp"

namespace breakcheck {

// One stage of the build or of a card. `start` counts from the beginning of
// its track: the build's on the host's steady clock, a card's on that
// card's platform clock from the moment its open began.
struct Stage {
  std::string name;
  std::chrono::nanoseconds start{0};
  std::chrono::nanoseconds duration{0};
};

// A tile's context 0 as the debug reads left it.
struct TileState {
  support::PhysicalTile physical;
  support::LogicalTile logical;
  std::uint32_t context_state = 0;
  std::uint32_t pc = 0;
  std::uint32_t status = 0;
  std::string exception;  // the architecture name, "TEXCPT_PBRK0"
};

struct CardResult {
  std::string device;
  bool passed = false;
  // The first tile's report, once it was read (a card that failed before
  // the report has none).
  std::optional<TileState> report;
  // With --tiles all: every tile that did not trap with TEXCPT_PBRK0, in
  // physical order, and how many tiles were checked and trapped.
  std::vector<TileState> failing_tiles;
  std::uint32_t tiles_checked = 0;
  std::uint32_t tiles_trapped = 0;
  std::optional<support::AnyError> error;
  // The stop signal (SIGINT, SIGTERM, SIGHUP) that ended the job, 0 when
  // none did; `error` then says "stopped by SIGTERM".
  int stop_signal = 0;
  std::vector<Stage> stages;
  // The card's PCI address ("0000:3b:00.0") when the system names one for
  // its device file; absent for a simulated card.
  std::optional<std::string> pci_address;
  // When the card's open began on the host's steady clock, from the start
  // of the run: where its timeline track starts.
  std::chrono::nanoseconds host_start{0};
};

struct RunResult {
  std::string version;
  std::string host;
  std::chrono::system_clock::time_point started;
  std::chrono::system_clock::time_point finished;
  TileSelection tiles = TileSelection::First;
  std::vector<std::string> devices;  // selected, in device order
  // --all-devices: the run covers every card of the host.
  bool every_device = false;
  std::vector<Stage> build_stages;
  // When the build began on the host's steady clock, from the start of the
  // run: where the build's timeline track starts.
  std::chrono::nanoseconds build_start{0};
  // A failure before any card was reached (CONFIG, build, bootloader, the
  // device list); `cards` is then empty.
  std::optional<support::AnyError> error;
  std::vector<CardResult> cards;  // in the order of `devices`
  // Files of the run's own that could not be written to their end (a
  // recording); the run fails with them after its report.
  std::vector<support::AnyError> output_errors;
  // --expect-cards: the devices the host should have; fewer selected fails
  // the run, whatever the cards found did.
  std::optional<std::uint32_t> cards_expected;

  // The stop signal that ended the run's cards, 0 when none did.
  [[nodiscard]] int stop_signal() const {
    for (const CardResult& card : cards) {
      if (card.stop_signal != 0) return card.stop_signal;
    }
    return 0;
  }

  [[nodiscard]] std::uint32_t cards_found() const {
    return static_cast<std::uint32_t>(devices.size());
  }
  [[nodiscard]] bool cards_missing() const {
    return cards_expected && cards_found() < *cards_expected;
  }
  // Every reader names a missing card with this message.
  [[nodiscard]] std::string cards_missing_message() const {
    return std::to_string(cards_found()) + " of " + std::to_string(cards_expected.value_or(0)) +
           " expected cards found";
  }

  // Whether the probe passed: every selected card, and as many as expected.
  [[nodiscard]] bool passed() const {
    if (error || cards.empty() || cards_missing()) return false;
    for (const CardResult& card : cards) {
      if (!card.passed) return false;
    }
    return true;
  }
  // Whether the whole run succeeded: the probe passed and every file of the
  // run was written. The exit status and the JSON's "passed" say this.
  [[nodiscard]] bool succeeded() const { return passed() && output_errors.empty(); }
};

}  // namespace breakcheck
