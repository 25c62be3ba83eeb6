// The whole probe on the card: the command run in-process with each of the
// card's faults that the run can meet, and breakcheck-sim's own options.
// After every run the card must have seen a clean release.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "breakcheck/run.hpp"
#include "config_image.hpp"
#include "ipu_sim/simulated_c600.hpp"
#include "support/file.hpp"

namespace {

using ipu_sim::SimulatedC600;

// Runs the break-check probe against a simulated card and compares exit status, stdout and stderr
// with what each case must give. The Probe fixture calls the command in-process, so a test can set
// faults on its card beforehand and read the card's records afterwards. SimCommand inherits the
// paths and the scratch directory but starts breakcheck-sim through the shell, and sees only its
// output and the files it writes. Either way a run comes back as one Outcome. IPU_BUILD_DIR must
// name a build tree with the sample configuration, the SDK and the binary; without it the tests
// are skipped.
struct Outcome {
  int status = 0;
  std::string out;
  std::string err;
};

// Takes over the stream: it reads from the start whatever the run wrote, then closes it, which
// also deletes a std::tmpfile. The rewind is needed because the position stands after the last
// write, and because C wants a flush or a repositioning between writing a stream and reading it.
std::string slurp(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char buffer[4096];
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, file))
    text.append(buffer, got);
  std::fclose(file);
  return text;
}

// An unset variable becomes an empty string, since building a std::string from a null pointer is
// undefined; SetUp takes the empty string as the sign to skip.
std::string build_dir() {
  const char* dir = std::getenv("IPU_BUILD_DIR");
  return dir == nullptr ? std::string() : std::string(dir);
}

class Probe : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp here, so config, sdk and dir stay empty and the test body does
    // not run.
    if (build_dir().empty()) GTEST_SKIP() << "IPU_BUILD_DIR is not set";
    config = build_dir() + "/examples/c600.ipucfg";
    sdk = build_dir() + "/sdk";
    // A kernel cache of this build tree's own, warm after the first run.
    setenv("IPU_KERNEL_CACHE", (build_dir() + "/ipu_sim_probe_cache").c_str(), 1);
    // Each process its own files: several build trees may test at once.
    dir = fmt::format("{}/ipu_sim_probe_test.{}", ::testing::TempDir(), getpid());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    // GoogleTest calls TearDown after a skipped SetUp too, and then dir is still empty and there
    // is nothing to remove.
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  // Faults, latencies and tracing must be set on the card before this call, and its records are
  // read after it. An empty argument list stands for the sample configuration and the SDK, so this
  // helper cannot run the command with no arguments at all; SimCommand does that with command("").
  Outcome run(SimulatedC600& card, std::vector<std::string> arguments = {}) {
    if (arguments.empty()) arguments = {config, sdk};
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int status = breakcheck::run_main(arguments, card, out, err);
    return Outcome{status, slurp(out), slurp(err)};
  }
  // Builds the expected line from what the card recorded for tile 0, so call it after the run. The
  // pc and status are not fixed here; a status of 0x20 prints as 0x00000020, ten characters with
  // the prefix. A tile without a record gives zeros instead of reading an empty result.
  static std::string line(const SimulatedC600& card, std::uint32_t state, const char* exception) {
    const auto tile = card.tile_run(0);
    return fmt::format("tile=0 context_state={} pc={:#010x} status={:#010x} exception={}\n", state,
                       tile ? tile->pc : 0, tile ? tile->status : 0, exception);
  }
  std::string config;
  std::string sdk;
  std::string dir;
};

TEST_F(Probe, TrapsWithPbrk0AndReleasesTheCard) {
  SimulatedC600 card;
  const auto image = support::read_file(config, support::input_limit);
  ASSERT_TRUE(image);
  card.expect_configuration(*image);
  const Outcome outcome = run(card);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, line(card, 3, "TEXCPT_PBRK0"));
  EXPECT_EQ(outcome.err, "");
  // line() copies the status from the card, so this is the check that pins its value.
  EXPECT_EQ(card.tile_run(0)->status, 0x20u);
  EXPECT_EQ(card.load_record().tiles_started, 1472u);
  // The load has batches 0 to 22; the final mark is 23, the number after the last batch, and shows
  // up as 0x17 in the trace.
  EXPECT_EQ(card.load_record().final_mark, 23u);
  // The message is evaluated only when the expectation fails, so diagnostics()[0] is not reached
  // on an empty list.
  EXPECT_TRUE(card.diagnostics().empty()) << card.diagnostics()[0];
  EXPECT_EQ(card.violations(), std::vector<std::string>{});
  EXPECT_TRUE(card.released_cleanly());
  EXPECT_TRUE(card.exchange_restored());
  EXPECT_EQ(card.peek(0x2000), 0x603u);  // the CCSR of the sample configuration
}

TEST_F(Probe, TheTraceShowsTheAutoloaderJobs) {
  SimulatedC600 card;
  card.trace().enable(true);
  ASSERT_EQ(run(card).status, 0);
  std::vector<std::string> jobs;
  for (const ipu_sim::Transaction& t : card.trace().transactions()) {
    if (t.kind == ipu_sim::Transaction::Kind::Autoloader &&
        t.text.find("started") != std::string::npos) {
      jobs.push_back(t.text);
    }
  }
  // The SDK's bootloader is one 1024-byte block: K = 1, L = 63.
  const std::vector<std::string> expected{
      "job 1 started: descriptor 0x2000400, control 0x10013f",
      "job 2 started: descriptor 0x209c001, control 0xb7f3f",
  };
  EXPECT_EQ(jobs, expected);
}

// One row per fault. The value is null for a fault that takes none, such as tdi-busy, and the
// exception counts only when printed_state is not 0.
struct FaultCase {
  const char* fault;
  const char* value;
  std::uint32_t printed_state;  // 0: no line
  const char* exception;
  const char* err;
};

// The first two rows show that a wrong exception and a wrong state fail alike: TEXCPT_PBRK1 in
// state 3 and TEXCPT_PBRK0 in state 1 both print the tile's line and then the same error. In the
// other rows the run ends before there is a line, and stdout must be empty.
TEST_F(Probe, FaultsGiveTheCommandsFailures) {
  const FaultCase cases[] = {
      {"trap", "0", 3, "TEXCPT_PBRK1", "Error: trap 0 did not produce TEXCPT_PBRK0\n"},
      {"state-after-trap", "1", 1, "TEXCPT_PBRK0", "Error: trap 0 did not produce TEXCPT_PBRK0\n"},
      {"hanging-tile", "0", 0, "", "Error: memory-resident trap timed out\n"},
      {"missing-ack", "batch:5", 0, "",
       "Error: driver error: device timeout: bootloader batch 5: device timeout: HSP register "
       "0x302c: expected 0, observed 1\n\nCaused by:\n    device timeout: bootloader batch 5: "
       "device timeout: HSP register 0x302c: expected 0, observed 1\n"},
      {"missing-ack", "initial-sync", 0, "",
       "Error: driver error: device timeout: application initial sync: device timeout: HSP "
       "register 0x302c: expected 0, observed 23\n\nCaused by:\n    device timeout: application "
       "initial sync: device timeout: HSP register 0x302c: expected 0, observed 23\n"},
      {"stuck-autoloader", "2", 0, "",
       "Error: driver error: device timeout: hardware autoloader\n\nCaused by:\n    device "
       "timeout: hardware autoloader\n"},
      {"tdi-busy", nullptr, 0, "", "Error: device timeout: TDI instruction\n"},
      {"tdi-error", "3", 0, "",
       "Error: invalid device data: TDI instruction failed with status 0x3\n"},
  };
  for (const FaultCase& c : cases) {
    SimulatedC600 card;
    // Slower reads make the two-second poll of a hanging tile fewer reads;
    // the outcome is the same.
    card.latencies().register_read = std::chrono::microseconds(10);
    // Stops the test if the fault is not accepted, since the run would otherwise go on without it.
    ASSERT_TRUE(ipu_sim::apply_fault(
        card.faults(), c.fault, c.value ? std::optional<std::string_view>(c.value) : std::nullopt));
    const auto start = card.now();
    const Outcome outcome = run(card);
    EXPECT_EQ(outcome.status, 1) << c.fault;
    EXPECT_EQ(outcome.out, c.printed_state ? line(card, c.printed_state, c.exception) : "")
        << c.fault;
    EXPECT_EQ(outcome.err, c.err) << c.fault;
    EXPECT_TRUE(card.released_cleanly()) << c.fault;
    EXPECT_TRUE(card.exchange_restored()) << c.fault;
    // Measured on the card's own clock, not in real time: the command must poll for the full two
    // seconds before it gives up. At 10 microseconds a read, those two seconds hold at most
    // 200,000 reads.
    if (std::string_view(c.fault) == "hanging-tile") {
      EXPECT_GE(card.now() - start, std::chrono::seconds(2));
    }
  }
}

TEST_F(Probe, AConfigurationTheReplayRefusesLeavesNoOpenDevice) {
  const std::string bad = dir + "/bad.ipucfg";
  ASSERT_TRUE(support::write_file(bad, ipu_driver_test::config_image({{0x80000, 1}})));
  SimulatedC600 card;
  const Outcome outcome = run(card, {bad, sdk});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err,
            "Error: driver error: invalid device data: configuration offset 0x80000\n\nCaused "
            "by:\n    invalid device data: configuration offset 0x80000\n");
  EXPECT_TRUE(card.released_cleanly());
  EXPECT_EQ(card.release().buffer_attaches, 0u);
}

// breakcheck-sim itself, as a process.
class SimCommand : public Probe {
 protected:
  // Runs the binary through the shell, which splits options into arguments, so one string can hold
  // a whole command line. Both outputs go to fixed file names that the next call overwrites; the
  // Outcome therefore holds copies of the text.
  Outcome command(const std::string& options) {
    const std::string out = dir + "/command.out";
    const std::string err = dir + "/command.err";
    const std::string line =
        fmt::format("{}/bin/breakcheck-sim {} > {} 2> {}", build_dir(), options, out, err);
    const int raw = std::system(line.c_str());
    Outcome outcome;
    // std::system returns a wait status, not the exit code: on Linux an exit with 2 arrives as
    // 0x200, and WEXITSTATUS gives back 2. If the shell did not exit normally the status is -1,
    // which matches nothing expected here.
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    auto text = [](const std::string& path) {
      const auto bytes = support::read_file(path, support::input_limit);
      return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    };
    outcome.out = text(out);
    outcome.err = text(err);
    return outcome;
  }
};

TEST_F(SimCommand, PrintsWhatBreakcheckPrints) {
  const Outcome usage = command("");
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err, "Error: usage: breakcheck CONFIG SDK\nRun 'breakcheck --help' for the options.\n");
  EXPECT_EQ(usage.out, "");
  const Outcome run = command(config + " " + sdk);
  EXPECT_EQ(run.status, 0) << run.err;
  // rfind with position 0 can match only at the start, so this is a starts-with test that gives 0
  // or npos. The pc digits are left open, because the card lives in the other process and cannot
  // be asked for them.
  EXPECT_EQ(run.out.rfind("tile=0 context_state=3 pc=0x", 0), 0u) << run.out;
  EXPECT_EQ(run.err, "");
}

// The last batch and the last tile are the card's own: a fault there fires.
TEST_F(SimCommand, FaultsOnTheLastTileAndBatchFire) {
  const Outcome batch = command(fmt::format("--fault missing-ack=batch:22 {} {}", config, sdk));
  EXPECT_EQ(batch.status, 1);
  EXPECT_NE(batch.err.find("Error: "), std::string::npos) << batch.err;
  const Outcome tile = command(fmt::format("--fault trap=1471 --tiles all {} {}", config, sdk));
  EXPECT_EQ(tile.status, 1);
  EXPECT_NE(tile.out.find("tile=1471 logical=1427 context_state=3 "), std::string::npos)
      << tile.out;
  // The command's own options after SDK stay its own: it ignores them.
  const Outcome ignored = command(fmt::format("{} {} --tiles all", config, sdk));
  EXPECT_EQ(ignored.status, 0) << ignored.err;
  EXPECT_EQ(ignored.out.rfind("tile=0 context_state=3 ", 0), 0u) << ignored.out;
}

TEST_F(SimCommand, ARuleTheHostBrokeFailsTheRunAfterItsOutput) {
  // The replay writes what the configuration holds: here a write to tile
  // 0's TDI prepare register with a value other than 6, which the card
  // refuses (the probe itself still succeeds).
  const std::string bad = dir + "/prepare.ipucfg";
  // Offset 0x30024 lies below the refused 0x80000 of the earlier test, so the replay passes this
  // entry on and the broken rule is found by the card.
  ASSERT_TRUE(support::write_file(bad, ipu_driver_test::config_image({{0x30024, 5}})));
  const Outcome outcome = command(bad + " " + sdk);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out.rfind("tile=0 context_state=3 pc=0x", 0), 0u) << outcome.out;
  EXPECT_EQ(outcome.err,
            "breakcheck-sim: card: tile 0 TDI prepare register written with 5, not 6\n");
}

TEST_F(SimCommand, DumpsAndTracesATile) {
  const std::string dump = dir + "/tile5.bin";
  const Outcome outcome =
      command(fmt::format("--trace-tile 5 --dump-tile 5={} {} {}", dump, config, sdk));
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // The tile's first instructions: the entry stub at 0x4c010.
  EXPECT_NE(outcome.err.find("tile 5 pc 0x0004c010 "), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("trap 0"), std::string::npos);
  const auto bytes = support::read_file(dump, support::input_limit);
  ASSERT_TRUE(bytes);
  // From 0x4c000 to the end of the image: whole frames of 992 bytes.
  EXPECT_EQ((bytes->size() - 16) % 992, 0u);
  // The file is 16 bytes plus a multiple of 992. An image of 16692 bytes needs 17 frames, or 16864
  // bytes, so 16880 in all passes. The lower bound is needed too, since a file of just 16 bytes
  // also leaves remainder 0.
  EXPECT_GE(bytes->size(), 16u + 16692u);
}

TEST_F(SimCommand, TracesTheCardAndShowsLogEvents) {
  const std::string trace = dir + "/trace.txt";
  const Outcome outcome =
      command(fmt::format("--trace={} --log-level info {} {}", trace, config, sdk));
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_NE(outcome.err.find("INFO opening IPU device path=/dev/ipu0\n"), std::string::npos)
      << outcome.err;
  EXPECT_EQ(outcome.err.find("DEBUG"), std::string::npos);
  const auto bytes = support::read_file(trace, support::input_limit);
  ASSERT_TRUE(bytes);
  const std::string text(bytes->begin(), bytes->end());
  // 0x80002 is O_RDWR with O_CLOEXEC on Linux, and 1000 is the descriptor the card gave out. The
  // search starts at the closing bracket, so what precedes it on the line is not checked.
  EXPECT_NE(text.find("] open flags 0x80002 -> 1000 /dev/ipu0\n"), std::string::npos);
  EXPECT_NE(text.find("] autoloader job 2 started: descriptor 0x209c001, control 0xb7f3f\n"),
            std::string::npos);
  EXPECT_NE(text.find("] mark 0x302c 0x17 final mark: 1472 tiles started\n"), std::string::npos);
  EXPECT_NE(text.find("] close fd 1000\n"), std::string::npos);
}

TEST_F(SimCommand, RefusesBadOptions) {
  // a and b take the places of CONFIG and SDK. The whole of stderr is compared, so a bad option
  // must be reported without a word about those two paths.
  struct Case {
    const char* options;
    const char* err;
  };
  const Case cases[] = {
      {"--fault nonsense a b", "breakcheck-sim: unknown fault 'nonsense'\n"},
      {"--fault hanging-tile a b",
       "breakcheck-sim: fault hanging-tile needs a value: hanging-tile=PHYS\n"},
      {"--fault tdi-busy=1 a b", "breakcheck-sim: fault tdi-busy takes no value\n"},
      {"--fault signal=SIGUSR1@1 a b",
       "breakcheck-sim: fault signal: 'SIGUSR1' is not SIGINT, SIGTERM or SIGHUP\n"},
      {"--fault signal=SIGTERM a b",
       "breakcheck-sim: fault signal: 'SIGTERM' is not SIGNAL@SECONDS, the seconds a decimal "
       "number\n"},
      {"--fault signal=15@1.0000000001 a b",
       "breakcheck-sim: fault signal: '15@1.0000000001' is not SIGNAL@SECONDS, the seconds a "
       "decimal number\n"},
      {"--fault missing-ack=later a b",
       "breakcheck-sim: fault missing-ack: 'later' is not batch, before-sentinel, sentinel or "
       "initial-sync\n"},
      {"--dump-tile 1472=x a b",
       "breakcheck-sim: --dump-tile wants PHYS=FILE with PHYS below 1472, not '1472=x'\n"},
      {"--log-level loud a b", "breakcheck-sim: unknown log level 'loud'\n"},
      // Every fault names something the card has: a tile or a batch it
      // lacks would never fire, and the run meant to fail would pass.
      {"--fault hanging-tile=99999 a b",
       "breakcheck-sim: fault hanging-tile: tile 99999 is not a tile of the card (0 to 1471)\n"},
      {"--fault hanging-tile=1472 a b",
       "breakcheck-sim: fault hanging-tile: tile 1472 is not a tile of the card (0 to 1471)\n"},
      {"--fault trap=1472:TEXCPT_PBRK1 a b",
       "breakcheck-sim: fault trap: tile 1472 is not a tile of the card (0 to 1471)\n"},
      {"--fault missing-ack=batch:23 a b",
       "breakcheck-sim: fault missing-ack: batch 23 is not a batch of the load (0 to 22)\n"},
      {"--fault missing-ack=sentinel:1 a b",
       "breakcheck-sim: fault missing-ack: only the batch phase takes a batch\n"},
      {"--fault state-after-trap=4 a b",
       "breakcheck-sim: fault state-after-trap: a state is 0 to 3\n"},
      // The command ignores what follows SDK; our options there are refused,
      // not ignored, since a run without the fault asked for could pass.
      {"a b --fault hanging-tile=0",
       "breakcheck-sim: --fault after CONFIG and SDK: breakcheck-sim's options come before "
       "CONFIG\n"},
      {"a --trace b",
       "breakcheck-sim: --trace after CONFIG and SDK: breakcheck-sim's options come before "
       "CONFIG\n"},
      {"--tiles all a b --cards=2",
       "breakcheck-sim: --cards after CONFIG and SDK: breakcheck-sim's options come before "
       "CONFIG\n"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = command(c.options);
    // Status 2 marks a refusal by breakcheck-sim itself; failures of the probe and of the
    // breakcheck command line give 1.
    EXPECT_EQ(outcome.status, 2) << c.options;
    EXPECT_EQ(outcome.err, c.err) << c.options;
  }
  EXPECT_EQ(command("--help").status, 0);
}

// Several cards behind one breakcheck-sim: a fault on one card, given with
// its card's prefix, fails that card alone.
TEST_F(SimCommand, AFaultOnOneOfFourCardsFailsThatCardInTheJsonDocument) {
  const Outcome outcome = command(fmt::format(
      "--cards 4 --fault ipu2:hanging-tile=0 --all-devices --format json {} {}", config, sdk));
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  const nlohmann::json doc = nlohmann::json::parse(outcome.out);
  // The loop indexes a const document, where an element out of range is undefined, so a wrong
  // count must stop the test here.
  ASSERT_EQ(doc["cards"].size(), 4u);
  for (int i = 0; i < 4; ++i) {
    const nlohmann::json& card = doc["cards"][i];
    EXPECT_EQ(card["device"], fmt::format("/dev/ipu{}", i));
    // Cards count from 0, so ipu2 is the third. Each entry has either a report or an error, and
    // the other one is null.
    EXPECT_EQ(card["passed"], i != 2) << i;
    if (i == 2) {
      EXPECT_EQ(card["error"]["message"], "memory-resident trap timed out");
      EXPECT_TRUE(card["report"].is_null());
    } else {
      EXPECT_EQ(card["report"]["exception"], "TEXCPT_PBRK0");
      EXPECT_EQ(card["report"]["context_state"], 3);
      EXPECT_TRUE(card["error"].is_null());
    }
  }
}

TEST_F(SimCommand, HandsTheCommandsOptionsOnAndKnowsItsCards) {
  // The command's options reach it, values included, wherever ours sit.
  const Outcome two =
      command(fmt::format("--device /dev/ipu1 --cards 2 --timings {} {}", config, sdk));
  EXPECT_EQ(two.status, 0) << two.err;
  EXPECT_EQ(two.out.rfind("tile=0 context_state=3 ", 0), 0u) << two.out;
  // The open is timed on /dev/ipu1, which shows that the value of --device got through although
  // --cards stands between the command's own options.
  EXPECT_NE(two.err.find("timing device=/dev/ipu1 stage=open seconds="), std::string::npos)
      << two.err;
  // The command's own errors are its own, with its exit status.
  const Outcome unknown = command(fmt::format("--frobnicate {} {}", config, sdk));
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err,
            "Error: unknown option '--frobnicate'\nusage: breakcheck [OPTIONS] CONFIG SDK\n");
  const Outcome version = command("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, fmt::format("breakcheck {}\n", breakcheck::version()));
  // A card prefix beyond the cards there are is ours to refuse.
  const Outcome beyond = command(fmt::format("--cards 2 --fault ipu2:tdi-busy {} {}", config, sdk));
  EXPECT_EQ(beyond.status, 2);
  EXPECT_EQ(beyond.err,
            "breakcheck-sim: --fault ipu2:tdi-busy: there is no card ipu2 (--cards 2)\n");
  // A trace for card 1 only, to its file.
  const std::string trace = dir + "/trace-ipu1.txt";
  const Outcome traced =
      command(fmt::format("--cards 2 --all-devices --trace=ipu1:{} {} {}", trace, config, sdk));
  EXPECT_EQ(traced.status, 0) << traced.err;
  const auto bytes = support::read_file(trace, support::input_limit);
  ASSERT_TRUE(bytes);
  const std::string text(bytes->begin(), bytes->end());
  // Card 1 gives out descriptor 1000 just as card 0 does, so only the path tells the two apart.
  EXPECT_NE(text.find("] open flags 0x80002 -> 1000 /dev/ipu1\n"), std::string::npos);
  EXPECT_EQ(text.find("/dev/ipu0"), std::string::npos);
}

}  // namespace
