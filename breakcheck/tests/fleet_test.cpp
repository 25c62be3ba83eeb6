// The command on a host of several simulated cards, in-process: device
// selection, concurrent card jobs that never hide each other's failures, the
// device lock, and the readers (text, JSON, timings, timeline, metrics).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "breakcheck/run.hpp"
#include "command_runner.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_sim/simulated_c600.hpp"
#include "support/file.hpp"

namespace {

namespace fs = std::filesystem;
using breakcheck_test::build_dir;
using breakcheck_test::Outcome;
using nlohmann::json;

// GoogleTest builds a new fixture for each test, so faults, clocks and counters set on host_ do
// not reach the next one. host_ also answers as the host's first card: tests set faults on it
// directly when one card is enough, and go through card(i) when there are several.
class Fleet : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The cache directory is put into the environment
  // here, so that later runs in the suite can take the runtime from it instead of compiling again.
  static void SetUpTestSuite() {
    const fs::path cache = fs::path(::testing::TempDir()) / "breakcheck-fleet-cache";
    // The final 1 replaces a value already in the environment, so a developer's own cache is not
    // used by the tests.
    fs::create_directories(cache);
    ::setenv("IPU_KERNEL_CACHE", cache.c_str(), 1);
  }

  // `options` before CONFIG and SDK.
  Outcome run(std::vector<std::string> options) {
    // The vector is taken by value, so these two positional arguments are added to a copy. They
    // come last: a caller passes options only, and a test that needs another CONFIG or SDK has to
    // call run_command itself.
    options.push_back(config_.string());
    options.push_back(sdk_.string());
    return breakcheck_test::run_command(options, host_);
  }

  // Uses EXPECT rather than ASSERT, so one badly released card does not stop the check of those
  // after it. The path in the message tells which card it was.
  void expect_every_card_released() {
    for (std::uint32_t i = 0; i < host_.card_count(); ++i) {
      ipu_sim::SimulatedC600& card = host_.card(i);
      // Three separate traces of a job are checked: the device's release, buffers still attached
      // to it, and the exchange state that the run changed.
      EXPECT_TRUE(card.released_cleanly()) << card.path();
      EXPECT_EQ(card.release().attached_buffers, 0u) << card.path();
      EXPECT_TRUE(card.exchange_restored()) << card.path();
    }
  }

  // Gives a path without touching the file. The directory outlives the test run, so a file from an
  // earlier run may still be there; a test that depends on its absence must remove it first.
  std::string scratch(const std::string& name) {
    const fs::path dir = fs::path(::testing::TempDir()) / "breakcheck-fleet";
    fs::create_directories(dir);
    return (dir / name).string();
  }

  // An unreadable file gives a marker text instead of ending the test, so a later search fails and
  // prints the marker. The caller must not take an absent substring alone as proof that the file
  // was written.
  static std::string text(const std::string& path) {
    const auto bytes = support::read_file(path, support::input_limit);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("(unreadable)");
  }

  fs::path sdk_ = build_dir() / "sdk";
  fs::path config_ = build_dir() / "examples" / "c600.ipucfg";
  ipu_sim::SimulatedC600 host_;
};

// The line of a passing card in a run over several devices. The only capture group is the device
// path, which lets a test check the order of the cards. The program counter may be any eight hex
// digits, but tile, state, status and exception are fixed.
const std::regex card_line(
    "device=(/dev/ipu[0-9]+) tile=0 context_state=3 pc=0x[0-9a-f]{8} status=0x00000020 "
    "exception=TEXCPT_PBRK0");

// Splits at newlines without adding an empty entry for the last one: "a\nb\n" gives a and b, and
// empty text gives no lines. A blank line in the middle is kept as an empty string, so the size
// can be compared with the number of lines printed.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    // Text without a final newline ends here, after substr has taken the rest. Without the break,
    // npos + 1 would wrap to 0 and the loop would start again from the beginning.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

TEST_F(Fleet, OneHangingCardOfFourFailsTheRunInJsonAndHidesNoOtherCard) {
  host_.set_card_count(4);
  // Only tile 0 of the third card hangs, so its job waits for a trap that does not come while the
  // three other jobs finish.
  host_.card(2).faults().hanging_tile = 0;
  const Outcome outcome = run({"--all-devices", "--format", "json"});
  EXPECT_EQ(outcome.status, 1);
  // With JSON output the card's failure is told in the document, so standard error stays empty
  // even though the exit status is 1.
  EXPECT_EQ(outcome.err, "");
  const json doc = json::parse(outcome.out);
  EXPECT_EQ(doc["schema_version"], 1);
  EXPECT_EQ(doc["tool"], "breakcheck");
  EXPECT_EQ(doc["version"], std::string(breakcheck::version()));
  EXPECT_FALSE(doc["host"].get<std::string>().empty());
  EXPECT_TRUE(std::regex_match(doc["start_time"].get<std::string>(),
                               std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z")));
  EXPECT_EQ(doc["passed"], false);
  EXPECT_TRUE(doc["error"].is_null());
  EXPECT_EQ(doc["devices"], json({"/dev/ipu0", "/dev/ipu1", "/dev/ipu2", "/dev/ipu3"}));
  ASSERT_EQ(doc["cards"].size(), 4u);
  for (int i : {0, 1, 3}) {
    const json& card = doc["cards"][i];
    EXPECT_EQ(card["device"], "/dev/ipu" + std::to_string(i));
    EXPECT_EQ(card["passed"], true);
    EXPECT_TRUE(card["error"].is_null());
    const json& report = card["report"];
    EXPECT_EQ(report["tile"], 0);
    EXPECT_EQ(report["context_state"], 3);
    // JSON carries the status as a number, where the text line prints the same value as
    // 0x00000020.
    EXPECT_EQ(report["status"], 0x20);
    EXPECT_EQ(report["exception"], "TEXCPT_PBRK0");
    // The expected program counter is taken from the simulator's own record of the tile's run, so
    // the test does not depend on where the linker placed the trap.
    EXPECT_EQ(report["pc"], host_.card(i).tile_run(0)->pc);
  }
  const json& failed = doc["cards"][2];
  EXPECT_EQ(failed["device"], "/dev/ipu2");
  EXPECT_EQ(failed["passed"], false);
  EXPECT_TRUE(failed["report"].is_null());
  // The timeout is an error with no cause beneath it. The causes key is still there, as an empty
  // array, so a reader need not test for it.
  EXPECT_EQ(failed["error"],
            json({{"message", "memory-resident trap timed out"}, {"causes", json::array()}}));
  expect_every_card_released();
}

TEST_F(Fleet, ACardsErrorChainReachesJsonAndTheTextReportNamesItsDevice) {
  host_.set_card_count(3);
  // The fault is given as text and has to be accepted before the run. The ASSERT keeps a misspelt
  // name from leaving the card healthy and the checks below hard to understand.
  ASSERT_TRUE(ipu_sim::apply_fault(host_.card(1).faults(), "ioctl-fails", "attach-ipu:EBUSY"));
  const Outcome json_run = run({"--all-devices", "--format=json"});
  EXPECT_EQ(json_run.status, 1);
  const json doc = json::parse(json_run.out);
  const std::string busy = "Device or resource busy (os error 16)";
  // The message is the outermost error and the causes run inwards from the next one. The system's
  // text thus appears three times: inside the message, inside the first cause and alone as the
  // last cause.
  EXPECT_EQ(doc["cards"][1]["error"], json({{"message", "driver error: attach IPU: " + busy},
                                            {"causes", {"attach IPU: " + busy, busy}}}));
  EXPECT_EQ(doc["cards"][0]["passed"], true);
  EXPECT_EQ(doc["cards"][2]["passed"], true);

  // The text run gets a host of its own, with the same fault, so that it does not start from
  // whatever state the JSON run left on the first host.
  ipu_sim::SimulatedC600 again;
  again.set_card_count(3);
  ASSERT_TRUE(ipu_sim::apply_fault(again.card(1).faults(), "ioctl-fails", "attach-ipu:EBUSY"));
  const Outcome text_run =
      breakcheck_test::run_command({"--all-devices", config_.string(), sdk_.string()}, again);
  EXPECT_EQ(text_run.status, 1);
  // Text output shows the same chain as the JSON. The device is named in the first line only, and
  // the causes are numbered from 0 because there is more than one.
  EXPECT_EQ(text_run.err, "Error: device=/dev/ipu1: driver error: attach IPU: " + busy +
                              "\n\nCaused by:\n    0: attach IPU: " + busy + "\n    1: " + busy +
                              "\n");
  const std::vector<std::string> out = lines(text_run.out);
  // Standard output holds only the cards that gave a report. The failed middle card leaves no gap
  // or placeholder, so the second line is already /dev/ipu2.
  ASSERT_EQ(out.size(), 2u) << text_run.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out[0], m, card_line)) << out[0];
  EXPECT_EQ(m[1], "/dev/ipu0");
  ASSERT_TRUE(std::regex_match(out[1], m, card_line)) << out[1];
  EXPECT_EQ(m[1], "/dev/ipu2");
}

TEST_F(Fleet, DevicesAreTakenOnceInTheOrderGivenAndAMissingOneFailsAlone) {
  host_.set_card_count(2);
  // Four devices are named but three are meant: /dev//ipu1 is another spelling of /dev/ipu1. One
  // job at a time makes the cards run in sequence, and /dev/ipu7 does not exist on a host of two
  // cards.
  const Outcome outcome = run({"--device", "/dev/ipu1", "--device=/dev/ipu7", "--device",
                               "/dev//ipu1", "--device", "/dev/ipu0", "--jobs", "1"});
  EXPECT_EQ(outcome.status, 1);
  const std::vector<std::string> out = lines(outcome.out);
  ASSERT_EQ(out.size(), 2u) << outcome.out;
  // The order is that of the options, ipu1 before ipu0, and not the order of the device numbers.
  EXPECT_TRUE(out[0].starts_with("device=/dev/ipu1 tile=0 ")) << out[0];
  EXPECT_TRUE(out[1].starts_with("device=/dev/ipu0 tile=0 ")) << out[1];
  const std::string enoent = "No such file or directory (os error 2)";
  // A device that cannot be opened adds its own path as the innermost cause, beneath the system's
  // error.
  EXPECT_EQ(outcome.err, "Error: device=/dev/ipu7: driver error: open IPU device: " + enoent +
                             "\n\nCaused by:\n    0: open IPU device: " + enoent +
                             "\n    1: " + enoent + "\n    2: device /dev/ipu7\n");
  // The open count shows that the second spelling was dropped before the job, and not merely
  // hidden in the output.
  EXPECT_EQ(host_.card(1).release().opens, 1u);
  expect_every_card_released();
}

TEST_F(Fleet, OneSelectedCardReadsExactlyAsTheProbeAlwaysDid) {
  host_.set_card_count(2);
  const Outcome outcome = run({"--device", "/dev/ipu1"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // The match covers the whole output with its newline, so exactly one line is allowed, and it has
  // no device= prefix. Scripts that read the output of a single card depend on this form.
  EXPECT_TRUE(std::regex_match(
      outcome.out, std::regex("tile=0 context_state=3 pc=0x[0-9a-f]{8} status=0x00000020 "
                              "exception=TEXCPT_PBRK0\n")))
      << outcome.out;
  EXPECT_EQ(outcome.err, "");
  // The card that was not selected must not even be opened, since another process may be using it.
  EXPECT_EQ(host_.card(0).release().opens, 0u);
  EXPECT_TRUE(host_.card(1).released_cleanly());
}

TEST_F(Fleet, AHeldCardFailsAtOnceOrIsWaitedForOnTheCardsClock) {
  struct Case {
    std::vector<std::string> options;
    int status;
    std::string err;
    std::chrono::nanoseconds open_stage;  // the card's clock
  };
  const std::string held = "Error: device /dev/ipu0 is held by another probe\n";
  // The lock is held until second 3 of the card's clock. Without --wait the open fails at 0 s; a
  // wait of 1.5 s runs out before the lock is free; a wait of 5 s gets it at 3 s, so the stage
  // lasts 3 s and not 5.
  const std::vector<Case> cases{
      {{}, 1, held, std::chrono::nanoseconds(0)},
      {{"--wait", "1.5"}, 1, held, std::chrono::milliseconds(1500)},
      {{"--wait", "5"}, 0, "", std::chrono::seconds(3)},
  };
  for (const Case& c : cases) {
    // Each case needs a new card because held_until is a time on the card's clock, and an earlier
    // run would have moved that clock on.
    ipu_sim::SimulatedC600 card;
    card.faults().held_until = std::chrono::seconds(3);
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {"--format", "json", config_.string(), sdk_.string()});
    const Outcome outcome = breakcheck_test::run_command(arguments, card);
    EXPECT_EQ(outcome.status, c.status) << outcome.out;
    const json doc = json::parse(outcome.out);
    const json& stages = doc["cards"][0]["stages"];
    // Stops the test before stages[0] is read from an empty array.
    ASSERT_FALSE(stages.empty());
    EXPECT_EQ(stages[0]["name"], "open");
    // The retries land on whole 50 ms steps of the card's clock; the
    // stage ends once the lock is taken and the card attached.
    EXPECT_NEAR(stages[0]["seconds"].get<double>(),
                std::chrono::duration<double>(c.open_stage).count(), 1e-3);
    // One open for the whole wait: the retries ask for the lock again on the same descriptor and
    // do not open the device again.
    EXPECT_EQ(card.release().opens, 1u);
    EXPECT_TRUE(card.released_cleanly());

    // The last four arguments are --format, json, CONFIG and SDK. Erasing from the fourth last up
    // to the second last removes the first two and keeps the positional ones.
    arguments.erase(arguments.end() - 4, arguments.end() - 2);  // text again
    ipu_sim::SimulatedC600 text_card;
    text_card.faults().held_until = std::chrono::seconds(3);
    const Outcome text = breakcheck_test::run_command(arguments, text_card);
    EXPECT_EQ(text.status, c.status);
    // With a single card the message stands without the device= prefix of a run over several
    // cards; the path in it is part of the error itself.
    EXPECT_EQ(text.err, c.err);
  }
}

// A stop signal ends a --wait for a held card at the signal's time of the
// card's clock: the card is closed again, standard error names the signal
// and the exit status is 128 + its number.
TEST_F(Fleet, AStopSignalEndsTheLockWaitAndReleasesTheCard) {
  // 86400 seconds are the 24 hours for which the lock is held, so only the signal at second 5 can
  // end the wait early. The day passes on the simulated clock and costs no real time.
  std::vector<std::string> arguments{"--wait", "86400", "--format", "json"};
  arguments.insert(arguments.end(), {config_.string(), sdk_.string()});
  ipu_sim::SimulatedC600 card;
  card.faults().held_until = std::chrono::hours(24);
  card.faults().stop_signal = ipu_sim::StopSignalFault{SIGTERM, std::chrono::seconds(5)};
  const Outcome outcome = breakcheck_test::run_command(arguments, card);
  // SIGTERM is 15, and 128 + 15 = 143. The interrupted run still has to print a complete JSON
  // document.
  EXPECT_EQ(outcome.status, 143);
  const json doc = json::parse(outcome.out);
  const json& stages = doc["cards"][0]["stages"];
  // The job did not get past its first stage, so open is the only entry, and its length is the
  // time until the signal.
  ASSERT_EQ(stages.size(), 1u) << outcome.out;
  EXPECT_EQ(stages[0]["name"], "open");
  EXPECT_NEAR(stages[0]["seconds"].get<double>(), 5.0, 1e-3);
  EXPECT_EQ(doc["cards"][0]["error"]["message"], "stopped by SIGTERM") << outcome.out;
  EXPECT_TRUE(card.released_cleanly());
  // Comparing with an empty vector, rather than asking for empty(), makes a failure print the
  // violations themselves.
  EXPECT_EQ(card.violations(), std::vector<std::string>{});

  ipu_sim::SimulatedC600 text_card;
  text_card.faults().held_until = std::chrono::hours(24);
  text_card.faults().stop_signal = ipu_sim::StopSignalFault{SIGINT, std::chrono::seconds(5)};
  const Outcome text =
      breakcheck_test::run_command({"--wait", "86400", config_.string(), sdk_.string()}, text_card);
  // SIGINT is 2, and 128 + 2 = 130.
  EXPECT_EQ(text.status, 130);
  EXPECT_EQ(text.err, "Error: stopped by SIGINT\n");
  EXPECT_EQ(text.out, "");
  EXPECT_TRUE(text_card.released_cleanly());
}

// The sweep of every tile's state sleeps between its rounds too, so a stop
// signal ends it as it ends the first tile's poll; no tile is reported.
TEST_F(Fleet, AStopSignalEndsTheSweepOfEveryTile) {
  ipu_sim::SimulatedC600 card;
  // Tile 0 traps, so the first tile's poll is over; hanging tile 5 keeps the sweep going round
  // until the signal at 1 s, which comes before the 2-second trap deadline. With no hanging tile
  // the sweep could end before the signal came.
  card.faults().hanging_tile = 5;
  card.faults().stop_signal = ipu_sim::StopSignalFault{SIGTERM, std::chrono::seconds(1)};
  const Outcome outcome =
      breakcheck_test::run_command({"--tiles", "all", config_.string(), sdk_.string()}, card);
  EXPECT_EQ(outcome.status, 143);
  EXPECT_EQ(outcome.err, "Error: stopped by SIGTERM\n");
  // The first tile had trapped by then, but its line is held back too: a stopped run gives no
  // partial result.
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(card.released_cleanly());
  EXPECT_TRUE(card.exchange_restored());
  EXPECT_EQ(card.violations(), std::vector<std::string>{});
}

// The signal is the process's: the card whose wait takes it stops, and so
// does every other card at its next wait, here each waiting for its lock
// for a day of its own clock. A job that has not begun does not begin: run
// concurrently, a card whose thread comes late may never be opened.
TEST_F(Fleet, OneStopSignalStopsEveryCardsJob) {
  struct Case {
    std::vector<std::string> options;
    std::uint32_t signalling_card;
    std::vector<std::optional<std::uint32_t>> opens;  // unset: 0 or 1
  };
  // In the first case the jobs run together. Card 1 raises the signal from its own wait, so it
  // must have been opened, while the others may or may not have begun. In the second case one job
  // runs at a time, card 0 raises the signal, and cards 1 and 2 must stay unopened.
  const std::vector<Case> cases{
      {{"--all-devices", "--wait", "86400"}, 1, {std::nullopt, 1, std::nullopt}},
      {{"--all-devices", "--wait", "86400", "--jobs", "1"}, 0, {1, 0, 0}},
  };
  for (const Case& c : cases) {
    ipu_sim::SimulatedC600 host;
    host.set_card_count(3);
    // Each card is held for a day, so no job can finish or give up before the signal at 100 ms.
    for (std::uint32_t i = 0; i < 3; ++i) host.card(i).faults().held_until = std::chrono::hours(24);
    host.card(c.signalling_card).faults().stop_signal =
        ipu_sim::StopSignalFault{SIGHUP, std::chrono::milliseconds(100)};
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {config_.string(), sdk_.string()});
    const Outcome outcome = breakcheck_test::run_command(arguments, host);
    // SIGHUP is 1, and 128 + 1 = 129.
    EXPECT_EQ(outcome.status, 129);
    // A card whose job did not begin is reported just like one that was interrupted, and the lines
    // follow the order of the devices, not the order in which the jobs stopped.
    EXPECT_EQ(outcome.err, "Error: device=/dev/ipu0: stopped by SIGHUP\n"
                           "Error: device=/dev/ipu1: stopped by SIGHUP\n"
                           "Error: device=/dev/ipu2: stopped by SIGHUP\n");
    EXPECT_EQ(outcome.out, "");
    for (std::uint32_t i = 0; i < 3; ++i) {
      const ipu_sim::SimulatedC600& card = host.card(i);
      // An unset entry leaves the exact count open; the checks below still limit it to at most one
      // open.
      if (c.opens[i]) {
        EXPECT_EQ(card.release().opens, *c.opens[i]) << card.path();
      }
      EXPECT_LE(card.release().opens, 1u) << card.path();
      // Equal counts fit both outcomes: 0 and 0 for a card that was not begun, 1 and 1 for one
      // that was stopped while waiting.
      EXPECT_EQ(card.release().closes, card.release().opens) << card.path();
      EXPECT_FALSE(card.release().device_open) << card.path();
      EXPECT_EQ(card.violations(), std::vector<std::string>{}) << card.path();
    }
  }
}

TEST_F(Fleet, TheStagesAreTheCardsOwnAndTheTimelineHoldsEveryCard) {
  host_.set_card_count(3);
  const std::string timeline = scratch("timeline.json");
  const Outcome outcome = run({"--all-devices", "--timings", "--timeline", timeline});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // The order matters: this list is compared with the timing lines and with the timeline of each
  // card, so a new or renamed stage has to be entered here.
  const std::vector<std::string> names{"open", "initialise", "replay", "bootloader",
                                       "load", "trap_wait",  "release"};
  std::vector<std::string> timing_lines;
  for (const std::string& line : lines(outcome.err)) {
    if (line.starts_with("timing device=/dev/ipu1 ")) timing_lines.push_back(line);
  }
  // Must be an ASSERT, since the loop below uses the same index for both vectors.
  ASSERT_EQ(timing_lines.size(), names.size()) << outcome.err;
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_TRUE(std::regex_match(
        timing_lines[i],
        std::regex("timing device=/dev/ipu1 stage=" + names[i] + " seconds=[0-9]+\\.[0-9]{6}")))
        << timing_lines[i];
  }
  // The build happens once for all cards and before any of them, so its stages head the list under
  // the device name build.
  EXPECT_TRUE(outcome.err.starts_with("timing device=build stage=")) << outcome.err;

  const json doc = json::parse(text(timeline));
  std::map<int, std::string> tracks;
  std::map<int, std::vector<std::string>> stages;
  // The file uses the trace event format: an M event named thread_name gives a track its title,
  // and an X event is a stage with a start and a duration. Events are gathered by tid, in the
  // order of the file.
  for (const json& event : doc["traceEvents"]) {
    if (event["ph"] == "M" && event["name"] == "thread_name") {
      tracks[event["tid"]] = event["args"]["name"];
    } else if (event["ph"] == "X") {
      EXPECT_GE(event["ts"].get<double>(), 0.0);
      EXPECT_GE(event["dur"].get<double>(), 0.0);
      stages[event["tid"]].push_back(event["name"]);
    }
  }
  // Track 0 is the build and card i has track i + 1, so the numbers follow the selection order and
  // not the threads that ran the jobs.
  EXPECT_EQ(tracks, (std::map<int, std::string>{{0, "build"},
                                                {1, "/dev/ipu0"},
                                                {2, "/dev/ipu1"},
                                                {3, "/dev/ipu2"}}));
  for (int track : {1, 2, 3}) EXPECT_EQ(stages[track], names) << track;
  // The build's stages, the runtime compile taken from the suite's cache.
  ASSERT_FALSE(stages[0].empty());
  // The first build stage depends on whether the cache already held the runtime, which varies with
  // the order of the tests and with earlier runs. The stages after it are the same either way.
  EXPECT_TRUE(stages[0][0] == "runtime_cache_hit" || stages[0][0] == "runtime_compile");
  EXPECT_EQ(std::vector<std::string>(stages[0].begin() + 1, stages[0].end()),
            (std::vector<std::string>{"sizing_link", "code_generation", "links", "package",
                                      "validation"}));
}

TEST_F(Fleet, MetricsHoldThePassingAndTheFailingCards) {
  host_.set_card_count(2);
  // The second card does trap, but with the wrong exception. It therefore fails and still has a
  // report, and so appears in both the success and the report metrics.
  host_.card(1).faults().trap = ipu_sim::TrapFault{0, ipu_isa::TileException::PatchedBreak1};
  const std::string metrics = scratch("run.prom");
  const Outcome outcome = run({"--all-devices", "--metrics", metrics});
  EXPECT_EQ(outcome.status, 1);
  const std::string file = text(metrics);
  // A leading newline ties a sample to the start of its line. Entries ending in a space leave the
  // value open, because durations and times differ between runs.
  for (const char* expected : {
           "# HELP breakcheck_card_success ",
           "# TYPE breakcheck_card_success gauge\n",
           "\nbreakcheck_card_success{device=\"/dev/ipu0\"} 1\n",
           "\nbreakcheck_card_success{device=\"/dev/ipu1\"} 0\n",
           "\nbreakcheck_report_info{device=\"/dev/ipu0\",exception=\"TEXCPT_PBRK0\"} 1\n",
           "\nbreakcheck_report_info{device=\"/dev/ipu1\",exception=\"TEXCPT_PBRK1\"} 1\n",
           "\nbreakcheck_stage_duration_seconds{device=\"/dev/ipu1\",stage=\"trap_wait\"} ",
           "\nbreakcheck_stage_duration_seconds{device=\"build\",stage=\"links\"} ",
           "# TYPE breakcheck_last_run_timestamp_seconds gauge\n"
           "breakcheck_last_run_timestamp_seconds ",
       }) {
    EXPECT_NE(file.find(expected), std::string::npos) << expected << "\n" << file;
  }
  // Only with --tiles all.
  EXPECT_EQ(file.find("breakcheck_failing_tiles"), std::string::npos);
  // No temporary file is left beside it.
  for (const auto& entry : fs::directory_iterator(fs::path(metrics).parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".run.prom")) << entry.path();
  }
  EXPECT_EQ(::access(metrics.c_str(), R_OK), 0);
  struct stat info {};
  ASSERT_EQ(::stat(metrics.c_str(), &info), 0);
  // The mask drops the file type bits. Mode 0644 lets a metrics collector that runs as another
  // user read the file.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(Fleet, AFailureBeforeAnyCardFailsEverySelectedCardInMetricsAndJson) {
  host_.set_card_count(2);
  const std::string metrics = scratch("early.prom");
  // Written out in full because run() would add the valid CONFIG; here the configuration is the
  // thing that is missing.
  std::vector<std::string> arguments{"--all-devices", "--metrics", metrics,
                                     "--format",      "json",      "/nonexistent/config",
                                     sdk_.string()};
  const Outcome outcome = breakcheck_test::run_command(arguments, host_);
  EXPECT_EQ(outcome.status, 1);
  const json doc = json::parse(outcome.out);
  EXPECT_EQ(doc["error"]["message"], "read /nonexistent/config");
  EXPECT_EQ(doc["error"]["causes"], json({"No such file or directory (os error 2)"}));
  // No card job began, so cards is empty and the error belongs to the whole run. devices still
  // lists the selection, which tells a reader which cards went unchecked.
  EXPECT_EQ(doc["cards"], json::array());
  EXPECT_EQ(doc["devices"], json({"/dev/ipu0", "/dev/ipu1"}));
  const std::string file = text(metrics);
  // In the metrics the same failure sets each selected card to 0. If the samples were left out
  // instead, an alert on a value of 0 would not fire.
  EXPECT_NE(file.find("\nbreakcheck_card_success{device=\"/dev/ipu0\"} 0\n"), std::string::npos);
  EXPECT_NE(file.find("\nbreakcheck_card_success{device=\"/dev/ipu1\"} 0\n"), std::string::npos);
  EXPECT_EQ(host_.release().opens, 0u);
}

TEST_F(Fleet, AMetricsFileThatCannotBeWrittenIsItsOwnErrorAfterAPassingRun) {
  const std::string metrics = "/nonexistent-directory/breakcheck.prom";
  const Outcome outcome = run({"--metrics", metrics});
  EXPECT_EQ(outcome.status, 1);
  // The card's report is printed as usual: failing to write the file changes the exit status but
  // does not take the result away.
  EXPECT_TRUE(outcome.out.starts_with("tile=0 context_state=3 ")) << outcome.out;
  // A single cause is printed without a number, unlike the numbered chains of two or more.
  EXPECT_EQ(outcome.err, "Error: write metrics " + metrics +
                             "\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

TEST_F(Fleet, AllDevicesWithNoneListedNamesWhatWasLookedFor) {
  // A host whose device list is empty: the Linux platform on this machine
  // when it has no card, simulated by listing an empty directory.
  class EmptyList final : public ipu_driver::Platform {
   public:
    explicit EmptyList(ipu_driver::Platform& inner) : inner_(inner) {}
    int open(const char* p, int f) override { return inner_.open(p, f); }
    int close(int fd) override { return inner_.close(fd); }
    int lock_exclusive(int fd) override { return inner_.lock_exclusive(fd); }
    // Returns 0, so the listing succeeds and finds nothing. That is a different case from a
    // listing that fails, and it must lead to the message about what was looked for.
    int list_devices(std::vector<std::string>& paths) override {
      paths.clear();
      return 0;
    }
    // Hands out the inner host's platform for a path, so the calls of an opened card would not
    // pass through this wrapper. With nothing listed, the test does not get that far.
    Platform& device_platform(std::string_view path) override {
      return inner_.device_platform(path);
    }
    void* mmap(void* a, std::size_t l, int p, int f, int fd, off_t o) override {
      return inner_.mmap(a, l, p, f, fd, o);
    }
    int munmap(void* a, std::size_t l) override { return inner_.munmap(a, l); }
    std::uint32_t load32(const volatile std::uint32_t* a) override { return inner_.load32(a); }
    void store32(volatile std::uint32_t* a, std::uint32_t v) override { inner_.store32(a, v); }
    int ioctl(int fd, unsigned long r, std::uintptr_t a) override { return inner_.ioctl(fd, r, a); }
    void* map_anonymous(std::size_t l, int f) override { return inner_.map_anonymous(l, f); }
    int advise_anonymous(void* a, std::size_t l, int v) override {
      return inner_.advise_anonymous(a, l, v);
    }
    int unmap_anonymous(void* a, std::size_t l) override { return inner_.unmap_anonymous(a, l); }
    int signal_mask(int h, const sigset_t* s, sigset_t* o) override {
      return inner_.signal_mask(h, s, o);
    }
    std::chrono::nanoseconds now() override { return inner_.now(); }
    int sleep_for(std::chrono::nanoseconds d) override { return inner_.sleep_for(d); }
    int stop_signal() override { return inner_.stop_signal(); }

   private:
    // Only a reference is held; the wrapped host must outlive the wrapper, as the fixture's host_
    // does here.
    ipu_driver::Platform& inner_;
  };
  EmptyList empty(host_);
  const Outcome outcome =
      breakcheck_test::run_command({"--all-devices", config_.string(), sdk_.string()}, empty);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "Error: no IPU device found: looked for /dev/ipuN\n");
  EXPECT_EQ(outcome.out, "");
}

// Each card's load waits until every card has begun its own, in real time:
// cards loaded one after another never all arrive, and time out.
class LoadBarrier {
 public:
  // Hooks the start of each card's load. The card count has to be set on the host beforehand, and
  // the barrier must outlive the run, because the callbacks hold a pointer to it.
  LoadBarrier(ipu_sim::SimulatedC600& host, std::uint32_t cards, std::chrono::milliseconds timeout)
      : cards_(cards), timeout_(timeout) {
    for (std::uint32_t i = 0; i < cards; ++i) {
      host.card(i).on_load_start([this] { arrive(); });
    }
  }
  // Read this once the run has returned: the count is written under mutex_ by the card threads,
  // and read here without it.
  [[nodiscard]] std::uint32_t timeouts() const { return timeouts_; }

 private:
  // Called on the thread of the card's job. It counts the arrival, wakes those already waiting,
  // and then waits itself until the count reaches cards_. The last card to arrive finds the
  // condition already true and goes on at once.
  void arrive() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    // wait_for gives back the condition's value when it ends, so false means that time ran out
    // with cards still missing. The lock is held again by then, which makes the increment safe
    // against other cards. A timeout is only counted; the load goes on.
    if (!changed_.wait_for(lock, timeout_, [this] { return arrived_ >= cards_; })) ++timeouts_;
  }

  // Guards arrived_ and timeouts_. cards_ and timeout_ are constant after construction and need no
  // lock.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint32_t arrived_ = 0;
  std::uint32_t timeouts_ = 0;
  const std::uint32_t cards_;
  const std::chrono::milliseconds timeout_;
};

TEST_F(Fleet, TheCardsAreLoadedConcurrently) {
  constexpr std::uint32_t cards = 4;
  host_.set_card_count(cards);
  // Only a run that never reaches the barrier all at once waits this long.
  LoadBarrier barrier(host_, cards, std::chrono::seconds(30));
  const Outcome outcome = run({"--all-devices"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // No timeout means that all four loads were under way at the same moment, which a run of one
  // card after another cannot achieve.
  EXPECT_EQ(barrier.timeouts(), 0u);
  EXPECT_EQ(lines(outcome.out).size(), cards);
  expect_every_card_released();
}

TEST_F(Fleet, TheLoadBarrierCatchesCardsLoadedOneAfterAnother) {
  constexpr std::uint32_t cards = 3;
  host_.set_card_count(cards);
  // Short because here the waits are meant to run out: two of them cost about 100 ms of real time.
  LoadBarrier barrier(host_, cards, std::chrono::milliseconds(50));
  const Outcome outcome = run({"--all-devices", "--jobs", "1"});
  // The run itself passes, since a late barrier does not fail a load. Only the timeout count tells
  // the two kinds of run apart.
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // Every card but the last waited for the others in vain.
  EXPECT_EQ(barrier.timeouts(), cards - 1);
}

TEST_F(Fleet, EveryTileMustTrapWithTilesAllAndAFailingOneIsNamed) {
  struct Case {
    const char* name;
    std::function<void(ipu_sim::Faults&)> fault;
    bool tiles_all;
    int status;
    std::string failing;  // the failing tile's line, a regular expression; empty: none
    std::string err;
    // The failing tile's numbers: its logical number is the topology's for
    // the physical tile, never the physical number again.
    std::uint16_t physical = 0;
    std::uint16_t logical = 0;
  };
  // No case puts its fault on tile 0, so the first output line is the same in all of them, whether
  // the run passes or not.
  const std::string first =
      "tile=0 context_state=3 pc=0x[0-9a-f]{8} status=0x00000020 exception=TEXCPT_PBRK0";
  // The two failing cases differ in kind. A hanging tile is still in a context state from 0 to 2
  // and has timed out; a tile with the wrong trap has reached state 3, but with another status and
  // exception. In the error texts $1 stands for the logical tile number and is filled in from the
  // output.
  const std::vector<Case> cases{
      {"all trap", [](ipu_sim::Faults&) {}, true, 0, "", ""},
      {"tile 5 hangs", [](ipu_sim::Faults& f) { f.hanging_tile = 5; }, true, 1,
       "tile=5 logical=([0-9]+) context_state=[0-2] pc=0x[0-9a-f]{8} status=0x[0-9a-f]{8} "
       "exception=[A-Z_0-9]+",
       "Error: 1 of 1472 tiles did not trap with TEXCPT_PBRK0\n\nCaused by:\n    tile=5 "
       "logical=$1: memory-resident trap timed out\n",
       5, 182},
      {"tile 1000 traps wrongly",
       [](ipu_sim::Faults& f) {
         f.trap = ipu_sim::TrapFault{1000, ipu_isa::TileException::PatchedBreak1};
       },
       true, 1,
       "tile=1000 logical=([0-9]+) context_state=3 pc=0x[0-9a-f]{8} status=0x00000030 "
       "exception=TEXCPT_PBRK1",
       "Error: 1 of 1472 tiles did not trap with TEXCPT_PBRK0\n\nCaused by:\n    tile=1000 "
       "logical=$1: trap 0 did not produce TEXCPT_PBRK0\n",
       1000, 950},
      // Without --tiles all, only the first tile counts, as it always did.
      {"tile 5 hangs unseen", [](ipu_sim::Faults& f) { f.hanging_tile = 5; }, false, 0, "", ""},
  };
  for (const Case& c : cases) {
    ipu_sim::SimulatedC600 card;
    c.fault(card.faults());
    std::vector<std::string> arguments;
    if (c.tiles_all) arguments = {"--tiles", "all"};
    arguments.insert(arguments.end(), {config_.string(), sdk_.string()});
    const Outcome outcome = breakcheck_test::run_command(arguments, card);
    EXPECT_EQ(outcome.status, c.status) << c.name << "\n" << outcome.err;
    const std::vector<std::string> out = lines(outcome.out);
    ASSERT_FALSE(out.empty()) << c.name;
    EXPECT_TRUE(std::regex_match(out[0], std::regex(first))) << c.name << ": " << out[0];
    if (!c.tiles_all) {
      // Without the option the output is the first tile's line alone, with no summary, and the
      // hanging tile 5 goes unnoticed.
      EXPECT_EQ(out.size(), 1u) << c.name;
    } else if (c.failing.empty()) {
      ASSERT_EQ(out.size(), 2u) << c.name;
      // The summary line is printed when every tile trapped. In a failing run the line of the
      // failing tile takes its place, so both kinds of run have two lines here.
      EXPECT_EQ(out[1], "tiles=1472 trapped=1472");
    } else {
      ASSERT_EQ(out.size(), 2u) << c.name << ": " << outcome.out;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(out[1], m, std::regex(c.failing))) << c.name << ": " << out[1];
      // Checks the numbers in the table against the topology first: logical 182 is physical 5, and
      // logical 950 is physical 1000. The next check then compares the printed number with a value
      // that is known to be right.
      EXPECT_EQ(ipu_exchange::c600_logical_to_physical(c.logical), c.physical) << c.name;
      EXPECT_EQ(m[1].str(), std::to_string(c.logical)) << c.name;
      // The pattern matches the literal characters $1 and puts in the number captured from
      // standard output, for example logical=182. The two streams must therefore name the same
      // tile.
      EXPECT_EQ(outcome.err, std::regex_replace(c.err, std::regex("\\$1"), m[1].str())) << c.name;
    }
    if (c.status == 0) {
      EXPECT_EQ(outcome.err, "") << c.name;
    }
    EXPECT_TRUE(card.released_cleanly()) << c.name;
  }
}

TEST_F(Fleet, TheFailingTilesReachJsonAndMetrics) {
  host_.set_card_count(2);
  // Only the second card has a hanging tile, so the first shows what the same fields hold on a
  // card that passes.
  host_.card(1).faults().hanging_tile = 64;
  const std::string metrics = scratch("tiles.prom");
  const Outcome outcome =
      run({"--all-devices", "--tiles", "all", "--format", "json", "--metrics", metrics});
  EXPECT_EQ(outcome.status, 1);
  const json doc = json::parse(outcome.out);
  EXPECT_EQ(doc["tiles"], "all");
  EXPECT_EQ(doc["cards"][0]["tiles_checked"], 1472);
  EXPECT_EQ(doc["cards"][0]["tiles_trapped"], 1472);
  // A passing card has an empty list here, not null, since its tiles were in fact checked.
  EXPECT_EQ(doc["cards"][0]["failing_tiles"], json::array());
  const json& failed = doc["cards"][1];
  // 1472 tiles less the one that hangs.
  EXPECT_EQ(failed["tiles_trapped"], 1471);
  ASSERT_EQ(failed["failing_tiles"].size(), 1u);
  EXPECT_EQ(failed["failing_tiles"][0]["tile"], 64);
  // Physical tile 64 is logical tile 2 of the C600.
  EXPECT_EQ(failed["failing_tiles"][0]["logical"], 2);
  EXPECT_EQ(ipu_exchange::c600_logical_to_physical(2), 64);
  EXPECT_NE(failed["failing_tiles"][0]["context_state"], 3);
  EXPECT_EQ(failed["error"]["message"], "1 of 1472 tiles did not trap with TEXCPT_PBRK0");
  // The first tile's report is there even though the card failed.
  EXPECT_EQ(failed["report"]["exception"], "TEXCPT_PBRK0");
  // The sweep waited out the whole deadline on the card's clock.
  double trap_wait = 0;
  // The stage is found by name. If it were missing, trap_wait would stay 0 and the check against 2
  // seconds would fail.
  for (const json& stage : failed["stages"]) {
    if (stage["name"] == "trap_wait") trap_wait = stage["seconds"];
  }
  EXPECT_GE(trap_wait, 2.0);
  const std::string file = text(metrics);
  // A checked card without failing tiles gets an explicit 0, which a reader can tell apart from a
  // card that has no count.
  EXPECT_NE(file.find("\nbreakcheck_failing_tiles{device=\"/dev/ipu0\"} 0\n"), std::string::npos)
      << file;
  EXPECT_NE(file.find("\nbreakcheck_failing_tiles{device=\"/dev/ipu1\"} 1\n"), std::string::npos);
  expect_every_card_released();
}

// With several cards the signals are blocked on the main thread before any
// card job starts; when that fails, no card is touched.
TEST_F(Fleet, SignalsAreBlockedBeforeAnyCardJobStarts) {
  host_.set_card_count(2);
  // Tracing has to be switched on before the run, because the test looks at the very first
  // transactions.
  host_.trace().enable(true);
  host_.card(1).trace().enable(true);
  const Outcome outcome = run({"--all-devices"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // Card 0 serves the host's calls: its first transaction is the main
  // thread's mask, before its own job opens it.
  const auto& first = host_.trace().transactions();
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first[0].kind, ipu_sim::Transaction::Kind::SignalMask);
  EXPECT_EQ(first[1].kind, ipu_sim::Transaction::Kind::SignalMask);
  EXPECT_EQ(first[2].kind, ipu_sim::Transaction::Kind::Open);

  ipu_sim::SimulatedC600 failing;
  failing.set_card_count(2);
  // The fault is set on the host itself, as the mask is changed by the main thread through the
  // host's platform and not by a card's job.
  ASSERT_TRUE(ipu_sim::apply_fault(failing.faults(), "signal-mask-fails", "EPERM"));
  const Outcome refused = breakcheck_test::run_command(
      {"--all-devices", "--format", "json", config_.string(), sdk_.string()}, failing);
  EXPECT_EQ(refused.status, 1);
  const json doc = json::parse(refused.out);
  // The error stands at the top of the document and belongs to no card, because the run ended
  // before any job started.
  EXPECT_EQ(doc["error"]["message"],
            "driver error: block device interrupt signals: Operation not permitted (os error 1)");
  EXPECT_EQ(doc["cards"], json::array());
  EXPECT_EQ(failing.card(0).release().opens, 0u);
  EXPECT_EQ(failing.card(1).release().opens, 0u);
}

TEST_F(Fleet, ACardsStagesFollowEachOtherOnItsClockToTheEndOfItsRelease) {
  // The first tile hangs: the poll waits out its whole deadline.
  host_.faults().hanging_tile = 0;
  // The card's clock need not stand at 0 when the run begins, so the reading is kept and
  // subtracted at the end. The system clock is read as well, because the run's start and end times
  // are given in real time.
  const auto card_start = host_.now();
  const auto before = std::chrono::system_clock::now();
  const Outcome outcome = run({"--format", "json"});
  const auto after = std::chrono::system_clock::now();
  EXPECT_EQ(outcome.status, 1);
  const json doc = json::parse(outcome.out);
  const json& stages = doc["cards"][0]["stages"];
  std::vector<std::string> names;
  // Starting at 0 also demands that the first stage begins at 0.
  double end = 0;
  for (const json& stage : stages) {
    names.push_back(stage["name"]);
    // Each begins where the one before ended, on the card's clock.
    EXPECT_DOUBLE_EQ(stage["start_seconds"].get<double>(), end) << stage["name"];
    // Carries the end of this stage over as the expected start of the next, so a gap or an overlap
    // between two stages fails the comparison.
    end = stage["start_seconds"].get<double>() + stage["seconds"].get<double>();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"open", "initialise", "replay", "bootloader", "load",
                                             "trap_wait", "release"}));
  // The last ends where the card's clock stood when the run was over.
  EXPECT_NEAR(end, std::chrono::duration<double>(host_.now() - card_start).count(), 1e-9);
  // The poll gave up at its 2-second deadline, after one last read.
  EXPECT_GE(stages[5]["seconds"].get<double>(), 2.0);
  EXPECT_LT(stages[5]["seconds"].get<double>(), 2.001);

  // The run's times lie within the run, to the millisecond they are given in.
  const auto utc = [](std::chrono::system_clock::time_point at) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(at);
    const auto millis = std::chrono::floor<std::chrono::milliseconds>(at - seconds).count();
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", seconds, millis);
  };
  const std::string start = doc["start_time"];
  const std::string finish = doc["end_time"];
  EXPECT_TRUE(std::regex_match(start, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:"
                                                 "[0-9]{2}\\.[0-9]{3}Z")))
      << start;
  // The strings all have the same width and run from year to millisecond, so comparing them as
  // text compares them as times.
  EXPECT_LE(utc(before), start);
  EXPECT_LE(start, finish);
  EXPECT_LE(finish, utc(after));
  expect_every_card_released();
}

TEST_F(Fleet, TheCountsAddUpWhenTheTilesReadsFailAfterTheSweep) {
  // The states read through the debug window, so the sweep sees every trap;
  // the status reads go through TDI instructions, and those fail.
  host_.set_card_count(2);
  host_.card(1).faults().tdi_error = 7;
  const std::string metrics = scratch("reads.prom");
  const Outcome outcome =
      run({"--all-devices", "--tiles", "all", "--format", "json", "--metrics", metrics});
  EXPECT_EQ(outcome.status, 1);
  const json doc = json::parse(outcome.out);
  const json& failed = doc["cards"][1];
  EXPECT_EQ(failed["passed"], false);
  // The sweep had seen the traps, yet both counts are 0: a card whose tiles could not be read
  // afterwards counts as unchecked, which keeps checked, trapped and failing tiles consistent with
  // each other.
  EXPECT_EQ(failed["tiles_checked"], 0);
  EXPECT_EQ(failed["tiles_trapped"], 0);
  EXPECT_EQ(failed["failing_tiles"], json::array());
  EXPECT_EQ(failed["report"], nullptr);
  EXPECT_NE(failed["error"]["message"].get<std::string>().find("TDI"), std::string::npos)
      << failed["error"];
  const std::string file = text(metrics);
  EXPECT_NE(file.find("\nbreakcheck_failing_tiles{device=\"/dev/ipu0\"} 0\n"), std::string::npos)
      << file;
  // No count for a card whose tiles were not checked.
  EXPECT_EQ(file.find("breakcheck_failing_tiles{device=\"/dev/ipu1\"}"), std::string::npos) << file;
  // The success metric is still written for this card, so its failure shows even without a tile
  // count.
  EXPECT_NE(file.find("\nbreakcheck_card_success{device=\"/dev/ipu1\"} 0\n"), std::string::npos);
  expect_every_card_released();
}

TEST_F(Fleet, FewerCardsThanExpectedFailTheRunInEveryReader) {
  host_.set_card_count(2);
  const std::string metrics = scratch("count.prom");
  // Asks for three cards on a host that lists two. Both are healthy, so the missing card is the
  // only reason for the run to fail.
  const Outcome json_run =
      run({"--all-devices", "--expect-cards", "3", "--format", "json", "--metrics", metrics});
  EXPECT_EQ(json_run.status, 1);
  const json doc = json::parse(json_run.out);
  EXPECT_EQ(doc["passed"], false);
  EXPECT_EQ(doc["cards_expected"], 3);
  EXPECT_EQ(doc["cards_found"], 2);
  // Each card keeps its own result. A reader that looks only at the cards would miss the failure,
  // which is told by passed and by the two counts.
  EXPECT_EQ(doc["cards"][0]["passed"], true);
  EXPECT_EQ(doc["cards"][1]["passed"], true);
  const std::string file = text(metrics);
  // The newline added on both sides makes these matches of whole lines, so a count of 2 cannot
  // match a longer number such as 20.
  for (const char* line : {"breakcheck_run_success 0",
                           "breakcheck_run_error_info{reason=\"2 of 3 expected cards found\"} 1",
                           "breakcheck_cards_expected 3", "breakcheck_cards_found 2"}) {
    EXPECT_NE(file.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n"
                                                                             << file;
  }
  const Outcome text_run = run({"--all-devices", "--expect-cards", "3"});
  EXPECT_EQ(text_run.status, 1);
  EXPECT_EQ(text_run.err, "Error: 2 of 3 expected cards found\n");
  // The two cards that were found are still probed and reported; the shortfall is added to their
  // results and does not replace them.
  EXPECT_EQ(lines(text_run.out).size(), 2u);
  // The limit itself passes: two expected and two found.
  EXPECT_EQ(run({"--all-devices", "--expect-cards", "2"}).status, 0);
}

TEST_F(Fleet, AFileThatCannotBeWrittenFailsTheJsonToo) {
  for (const char* option : {"--metrics", "--timeline"}) {
    const std::string path = "/nonexistent-directory/out";
    const Outcome outcome = run({option, path, "--format", "json"});
    EXPECT_EQ(outcome.status, 1) << option;
    const json doc = json::parse(outcome.out);
    EXPECT_EQ(doc["passed"], false) << option;
    // The card passed while the run did not. The document lists output errors, so it can only be
    // completed after the other files have been attempted.
    EXPECT_EQ(doc["cards"][0]["passed"], true) << option;
    ASSERT_EQ(doc["output_errors"].size(), 1u) << option;
    const std::string what = std::string(option) == "--metrics" ? "metrics" : "timeline";
    EXPECT_EQ(doc["output_errors"][0]["message"], "write " + what + " " + path) << option;
  }
}

TEST_F(Fleet, AMetricsFileKeepsOtherDevicesSeriesFromItselfOnlyNeverThroughALink) {
  host_.set_card_count(2);
  const std::string metrics = scratch("kept.prom");
  // Clears what an earlier test run may have left, so that the series found at the end can only
  // come from the two runs below. Removing a file that does not exist is not an error.
  fs::remove(metrics);
  ASSERT_EQ(run({"--all-devices", "--metrics", metrics}).status, 0);
  // The second run probes only ipu1 but must carry over the ipu0 sample that the first run wrote
  // to the same file.
  ASSERT_EQ(run({"--device", "/dev/ipu1", "--metrics", metrics}).status, 0);
  EXPECT_NE(text(metrics).find("\nbreakcheck_card_success{device=\"/dev/ipu0\"} 1\n"),
            std::string::npos);

  // What a link points to is not the file's own past: nothing of it is copied.
  const std::string elsewhere = scratch("elsewhere.prom");
  {
    std::FILE* f = std::fopen(elsewhere.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // A well-formed sample for a device that no run here has. If it turns up later, it can only
    // have been copied through the link.
    std::fputs("breakcheck_card_success{device=\"/dev/ipu9\"} 1\n", f);
    std::fclose(f);
  }
  const std::string linked = scratch("linked.prom");
  // create_symlink fails if the name is taken, so an old link has to go first. remove deletes the
  // link itself and leaves its target alone.
  fs::remove(linked);
  fs::create_symlink(elsewhere, linked);
  ASSERT_EQ(run({"--device", "/dev/ipu1", "--metrics", linked}).status, 0);
  EXPECT_EQ(text(linked).find("/dev/ipu9"), std::string::npos) << text(linked);
}

}  // namespace
