// The whole command, in-process, against the simulated C600 with the
// substitute SDK and the sample configuration image: the card checks every
// protocol rule, so a pass here means the host side kept them all.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "breakcheck/run.hpp"
#include "ipu_sim/simulated_c600.hpp"
#include "command_runner.hpp"

namespace {

namespace fs = std::filesystem;

using breakcheck_test::build_dir;
using breakcheck_test::Outcome;

// GoogleTest builds a new fixture object for each test, so every test gets its own card and a
// fault set in one cannot reach the next. Only the cache path is static and shared.
class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One cache for the suite: the first run compiles the runtime, the others
    // hit the cache, as repeated runs of the command would.
    cache_ = fs::path(::testing::TempDir()) / "breakcheck-e2e-cache";
    // Succeeds when the directory is already there, so a cache left by an earlier run is used
    // again.
    fs::create_directories(cache_);
    ::setenv("IPU_KERNEL_CACHE", cache_.c_str(), 1);
  }

  Outcome run(const std::vector<std::string>& arguments) {
    return breakcheck_test::run_command(arguments, card_);
  }

  // The normal invocation, with the sample config and the substitute SDK. Tests that swap either
  // path call the overload above.
  Outcome run() { return run({config_.string(), sdk_.string()}); }

  // Whatever happened, the command left nothing behind on the card.
  void expect_clean_release() {
    // Holds for failed runs as well as successful ones, so call it after the run whatever its exit
    // status.
    EXPECT_TRUE(card_.released_cleanly());
    EXPECT_FALSE(card_.release().device_open);
    EXPECT_EQ(card_.release().attached_buffers, 0u);
    EXPECT_EQ(card_.release().anonymous_mappings, 0u);
    // A run that fails before the loading configuration is written has nothing to restore, so the
    // exchange state is checked only when the guard was seen.
    if (card_.release().guard_seen) {
      EXPECT_TRUE(card_.exchange_restored());
    }
  }

  static inline fs::path cache_;
  fs::path sdk_ = build_dir() / "sdk";
  fs::path config_ = build_dir() / "examples" / "c600.ipucfg";
  ipu_sim::SimulatedC600 card_;
};

// The pc is left open apart from its eight hex digits, while every other field is fixed.
// regex_match has to cover the whole output, so a second line or a missing newline fails.
const std::regex report_line(
    "tile=0 context_state=3 pc=0x[0-9a-f]{8} status=0x00000020 exception=TEXCPT_PBRK0\n");

TEST_F(EndToEnd, TheProbeTrapsWithPatchedBreakZeroOnPhysicalTileZero) {
  const Outcome outcome = run();
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(std::regex_match(outcome.out, report_line)) << outcome.out;
  EXPECT_EQ(card_.load_record().tiles_loaded, 1472u);
  // 1472 tiles in 23 batches is 64 tiles a batch, with no partial batch at the end.
  EXPECT_EQ(card_.load_record().batches, 23u);
  expect_clean_release();
}

TEST_F(EndToEnd, AnotherExceptionPrintsTheLineThenFails) {
  card_.faults().trap = ipu_sim::TrapFault{0, ipu_isa::TileException::PatchedBreak1};
  const Outcome outcome = run();
  EXPECT_EQ(outcome.status, 1);
  // Standard output is filled although the run fails: the report line is printed before the
  // exception is judged.
  EXPECT_NE(outcome.out.find("exception=TEXCPT_PBRK1\n"), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.err, "Error: trap 0 did not produce TEXCPT_PBRK0\n");
  expect_clean_release();
}

TEST_F(EndToEnd, AHangingTileTimesOutAfterTwoSecondsOfCardTime) {
  card_.faults().hanging_tile = 0;
  // Time is read from the card's clock, not the host's. The span also covers the load before the
  // wait, so the check below is only a lower bound.
  const auto before = card_.now();
  const Outcome outcome = run();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "Error: memory-resident trap timed out\n");
  EXPECT_GE(card_.now() - before, std::chrono::seconds(2));
  expect_clean_release();
}

TEST_F(EndToEnd, TheSecondStateReadIsTheOneReportedAndTested) {
  // The trap is first seen as usual, then the context reads back as state 2. The exception is
  // still TEXCPT_PBRK0, so the state alone makes this run fail.
  card_.faults().state_after_trap = 2;
  const Outcome outcome = run();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.out.find("context_state=2 "), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.err, "Error: trap 0 did not produce TEXCPT_PBRK0\n");
  expect_clean_release();
}

// The system's error stays the report's first line, as it always was; the
// file it is about is named below it.
TEST_F(EndToEnd, AnSdkWithoutTheBootloaderReportsTheSystemErrorAndNamesTheFile) {
  // The same tools through links: same tool identities, so the cache entry is
  // shared, but no bootloader file.
  const fs::path sdk = fs::path(::testing::TempDir()) / "breakcheck-e2e-sdk-without-bootloader";
  fs::remove_all(sdk);
  fs::create_directories(sdk / "bin");
  for (const char* tool : {"popc", "pop-objdump"}) {
    fs::create_symlink(fs::absolute(sdk_ / "bin" / tool), sdk / "bin" / tool);
  }
  const Outcome outcome = run({config_.string(), sdk.string()});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "Error: No such file or directory (os error 2)\n\nCaused by:\n"
                         "    bootloader file " +
                             (sdk / "bin/ipu/tile_bootloader_cc_dbg_ipu21.elf").string() + "\n");
  EXPECT_EQ(card_.release().opens, 0u);
}

// --runtime names the runtime source outright; the run compiles that file,
// whatever lies in the working directory.
TEST_F(EndToEnd, TheRuntimeOptionNamesTheSourceToCompile) {
  const fs::path copy = fs::path(::testing::TempDir()) / "breakcheck-e2e-runtime.S";
  fs::copy_file("device/static_runtime.S", copy, fs::copy_options::overwrite_existing);
  const Outcome passed = run({"--runtime", copy.string(), config_.string(), sdk_.string()});
  EXPECT_EQ(passed.status, 0) << passed.err;
  EXPECT_TRUE(std::regex_match(passed.out, report_line)) << passed.out;

  const auto opened = card_.release().opens;
  const fs::path broken = fs::path(::testing::TempDir()) / "breakcheck-e2e-broken-runtime.S";
  {
    std::FILE* file = std::fopen(broken.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("this is no assembly\n", file);
    std::fclose(file);
  }
  const Outcome failed = run({"--runtime", broken.string(), config_.string(), sdk_.string()});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("popc exited with exit status: 1"), std::string::npos) << failed.err;
  EXPECT_EQ(card_.release().opens, opened);
}

// The bootloader file is read up to 16 MiB and only when it is a regular
// file: a device behind its name ends in an error that names it, before the
// device is opened.
TEST_F(EndToEnd, AnEndlessBootloaderFileIsNamedWithWhatItIs) {
  const fs::path sdk = fs::path(::testing::TempDir()) / "breakcheck-e2e-sdk-endless-bootloader";
  fs::remove_all(sdk);
  fs::create_directories(sdk / "bin" / "ipu");
  for (const char* tool : {"popc", "pop-objdump"}) {
    fs::create_symlink(fs::absolute(sdk_ / "bin" / tool), sdk / "bin" / tool);
  }
  const fs::path bootloader = sdk / "bin" / "ipu" / "tile_bootloader_cc_dbg_ipu21.elf";
  fs::create_symlink("/dev/zero", bootloader);
  const Outcome outcome = run({config_.string(), sdk.string()});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err,
            "Error: " + bootloader.string() + " is a character device, not a regular file\n");
  EXPECT_EQ(card_.release().opens, 0u);
}

TEST_F(EndToEnd, AnUnacknowledgedBatchNamesTheBatchAndTheMarkRegister) {
  // Batches count from 0, so this is the sixth of 23 and five have already been acknowledged when
  // the load stalls.
  card_.faults().missing_ack = ipu_sim::MissingAck{ipu_sim::LoadPhase::Batch, 5};
  const Outcome outcome = run();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  // The prefix stops before the observed mark, so neither that value nor the cause list after it
  // is fixed here.
  EXPECT_EQ(outcome.err.rfind("Error: driver error: device timeout: bootloader batch 5: device "
                              "timeout: HSP register 0x302c: expected 0, observed ",
                              0),
            0u)
      << outcome.err;
  expect_clean_release();
}

TEST_F(EndToEnd, AStuckAutoloaderTimesOut) {
  // The search below accepts the message anywhere in the report, so the wrapping text around it is
  // not fixed.
  card_.faults().stuck_autoloader_job = 0;
  const Outcome outcome = run();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_NE(outcome.err.find("device timeout: hardware autoloader"), std::string::npos)
      << outcome.err;
  expect_clean_release();
}

TEST_F(EndToEnd, AConfigThatFailsTheReplayLeavesNoOpenDevice) {
  const fs::path config = fs::path(::testing::TempDir()) / "breakcheck-e2e-bad.ipucfg";
  std::FILE* file = std::fopen(config.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fputs("NOTACFG", file);
  std::fclose(file);
  const Outcome outcome = run({config.string(), sdk_.string()});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err.rfind("Error: driver error: invalid device data: ", 0), 0u) << outcome.err;
  // One open, unlike the SDK failures above: the config's content is judged only once the device
  // is open, so this failure has a device to release.
  EXPECT_EQ(card_.release().opens, 1u);
  expect_clean_release();
}

}  // namespace
