// The command's argument handling and its first steps, run in-process. These
// cases fail before any device access, so the real platform is never reached.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "breakcheck/probe.hpp"
#include "breakcheck/run.hpp"
#include "command_runner.hpp"

namespace {

using breakcheck_test::Outcome;

// Fixes the platform so that each case passes only its arguments. The call inside must stay
// qualified: unqualified lookup would stop at this one-parameter function and not compile.
Outcome run_command(const std::vector<std::string>& arguments) {
  return breakcheck_test::run_command(arguments, ipu_driver::linux_platform());
}

TEST(Command, MissingArgumentsGiveTheUsageMessage) {
  // CONFIG and SDK are both required, so no argument and one argument must end in the same
  // message.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, std::vector<std::string>{"config.bin"}}) {
    const Outcome outcome = run_command(arguments);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "Error: usage: breakcheck CONFIG SDK\nRun 'breakcheck --help' for the options.\n");
    EXPECT_EQ(outcome.out, "");
  }
}

TEST(Command, UnreadableConfigNamesThePathAndTheSystemsMessage) {
  // Neither path exists, yet only the config is named, so it is read before the SDK is touched.
  // The third argument does not turn the result into a usage error.
  const Outcome outcome = run_command({"/nonexistent/config.bin", "/nonexistent/sdk", "ignored"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "Error: read /nonexistent/config.bin\n\nCaused by:\n"
                         "    No such file or directory (os error 2)\n");
  EXPECT_EQ(outcome.out, "");
}

// CONFIG is read up to 12 + 8 x 2^20 bytes: a file one byte too long stops
// there, and a device, which never ends, is not read at all; both under the
// same "read" context.
TEST(Command, AConfigPastItsLimitNamesTheLimitUnderTheReadContext) {
  const std::string sparse = ::testing::TempDir() + "/command_test_config_too_long.bin";
  std::FILE* file = std::fopen(sparse.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  // Extends the empty file without writing data: 12 + 8 x 1048576 = 8388620, so it becomes 8388621
  // bytes long, the shortest length that must be refused.
  ASSERT_EQ(::ftruncate(::fileno(file), breakcheck::config_limit + 1), 0);
  std::fclose(file);
  struct Case {
    std::string config;
    std::string cause;
  };
  for (const Case& c : {Case{sparse, sparse + " is longer than the limit of 8388620 bytes"},
                        Case{"/dev/zero", "/dev/zero is a character device, not a regular file"}}) {
    const Outcome outcome = run_command({c.config, "/nonexistent/sdk"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "Error: read " + c.config + "\n\nCaused by:\n    " + c.cause + "\n");
    EXPECT_EQ(outcome.out, "");
  }
  // Reached even when a check in the loop fails, since EXPECT_EQ, unlike ASSERT_EQ, does not
  // return from the test.
  std::remove(sparse.c_str());
}

TEST(Command, AWrongSdkFailsInThePackageBuildBeforeAnyDeviceAccess) {
  const std::string config = ::testing::TempDir() + "/command_test_config.bin";
  // Opening for writing and closing leaves a zero-length config. It can be read, so the run gets
  // as far as the missing SDK.
  std::FILE* file = std::fopen(config.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  const Outcome outcome = run_command({config, "/nonexistent/sdk"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  // With position 0, rfind tests only for a prefix, giving 0 on a match and npos otherwise; the
  // rest of the message is left open.
  EXPECT_EQ(outcome.err.rfind("Error: ELF processing failed: I/O error: ", 0), 0u) << outcome.err;
}

TEST(ProbePrograms, OneTrapStepPerLogicalTileInTileOrder) {
  const std::vector<ipu_codegen::TileProgram> programs = breakcheck::probe_programs(1472);
  ASSERT_EQ(programs.size(), 1472u);
  const ipu_codegen::ComputeStep expected_step{
      .symbol = "korvane_static_breakcheck",
      .output_address = ipu_codegen::TileAddress::absolute(0x4C000),
      .input_addresses = {ipu_codegen::TileAddress::absolute(0x4C000)},
      .arguments = {},
      .profile = {},
  };
  for (std::size_t tile = 0; tile < programs.size(); ++tile) {
    EXPECT_EQ(programs[tile].tile, tile);
    // Must be an ASSERT: front() on an empty vector is undefined behaviour.
    ASSERT_EQ(programs[tile].steps.size(), 1u);
    EXPECT_EQ(programs[tile].steps.front(), ipu_codegen::TileStep(expected_step));
  }
}

}  // namespace
