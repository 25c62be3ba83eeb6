// The preflight against the simulated card: a working setup passes every
// line and touches nothing on the card; each broken setup fails or warns on
// its own line, naming the file or device.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_runner.hpp"
#include "ipu_sim/simulated_c600.hpp"
#include "setup_check.hpp"

namespace fs = std::filesystem;

namespace {

using breakcheck_test::build_dir;
using breakcheck_test::Outcome;

// Each test gets an emptied scratch directory with a private kernel cache, and one simulated card
// that its command runs share. The cache is passed through the environment, so SetUp must run
// before any command.
class SetupCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = fs::path(::testing::TempDir()) / "breakcheck-setup-check";
    // Files left by an earlier run or case must go, because sdk_copy() copies without an overwrite
    // option and would throw on a file that exists.
    fs::remove_all(scratch_);
    fs::create_directories(scratch_ / "cache");
    ::chmod((scratch_ / "cache").c_str(), 0700);
    ::setenv("IPU_KERNEL_CACHE", (scratch_ / "cache").c_str(), 1);
  }

  // Puts --check-setup first, then the caller's options, then the configuration and the SDK as the
  // two closing positional arguments. The probe run in the broken-setup test builds the same list
  // without --check-setup.
  Outcome check(std::vector<std::string> options, const fs::path& sdk) {
    options.insert(options.begin(), "--check-setup");
    options.push_back((build_dir() / "examples" / "c600.ipucfg").string());
    options.push_back(sdk.string());
    return breakcheck_test::run_command(options, card_);
  }

  // A copy of the substitute SDK to break: the tools by link, the bootloader
  // as a file of its own.
  fs::path sdk_copy() {
    const fs::path sdk = scratch_ / "sdk";
    fs::create_directories(sdk / "bin" / "ipu");
    // The cases delete a tool or change its permissions, so they work on these copies and leave
    // the build's own SDK as it was.
    for (const char* tool : {"popc", "pop-objdump"}) {
      fs::copy_file(build_dir() / "sdk" / "bin" / tool, sdk / "bin" / tool);
    }
    fs::copy_file(build_dir() / "sdk/bin/ipu/tile_bootloader_cc_dbg_ipu21.elf",
                  sdk / "bin/ipu/tile_bootloader_cc_dbg_ipu21.elf");
    return sdk;
  }

  fs::path scratch_;
  ipu_sim::SimulatedC600 card_;
};

// The line of the named check, or "" when there is none.
std::string line_of(const std::string& out, const std::string& name) {
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = out.find('\n', at);
    // On a last line without a newline, end is npos and the oversized length is clamped to the
    // rest of the text.
    const std::string line = out.substr(at, end - at);
    // A line is a four-letter verdict, a space, the name and a colon, so the name starts at index
    // 5, as in "PASS popc: ...". Comparing the colon too rules out a longer name with the same
    // beginning. The size test comes first because compare() throws when its position lies past
    // the end.
    if (line.size() > 5 && line.compare(5, name.size() + 1, name + ":") == 0) return line;
    // Without this break, npos + 1 would wrap to 0 and the search would start over for ever.
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

TEST_F(SetupCheck, AWorkingSetupPassesEveryLineAndLeavesTheCardUntouched) {
  const Outcome outcome = check({}, build_dir() / "sdk");
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  for (const char* name : {"config", "popc", "pop-objdump", "bootloader", "runtime",
                           "kernel cache", "device /dev/ipu0", "memory"}) {
    // A missing line comes back empty and so fails here too, under its own name.
    EXPECT_EQ(line_of(outcome.out, name).substr(0, 5), "PASS ") << name << "\n" << outcome.out;
  }
  EXPECT_NE(line_of(outcome.out, "config").find("30 register writes"), std::string::npos);
  // Opened, mapped and released, and nothing more: no request, no register.
  EXPECT_EQ(card_.release().opens, 1u);
  // As many closes as opens, and below as many unmaps as maps, show that the check gives back what
  // it took.
  EXPECT_EQ(card_.release().closes, 1u);
  EXPECT_EQ(card_.release().window_maps, 1u);
  EXPECT_EQ(card_.release().window_unmaps, 1u);
  EXPECT_TRUE(card_.diagnostics().empty());
}

TEST_F(SetupCheck, TheJsonFormIsOneDocumentWithEveryCheck) {
  const Outcome outcome = check({"--format", "json"}, build_dir() / "sdk");
  // parse() throws on anything before or after the document, so stray text in the output fails the
  // test.
  const auto document = nlohmann::json::parse(outcome.out);
  EXPECT_TRUE(document["passed"].get<bool>());
  // An ASSERT, since the lines below index the first element, which a const document must have.
  ASSERT_GE(document["checks"].size(), 9u);
  EXPECT_EQ(document["checks"][0]["name"], "config");
  EXPECT_EQ(document["checks"][0]["result"], "pass");
  EXPECT_FALSE(document["checks"][0].contains("fix"));
}

struct BrokenSetup {
  const char* what;
  // Damages the SDK copy or sets a fault on the card, and returns the extra options that both the
  // check and the probe are run with.
  std::function<std::vector<std::string>(const fs::path& sdk, ipu_sim::SimulatedC600& card)>
      break_it;
  const char* line;      // the check that must say so
  const char* verdict;   // "FAIL" or "WARN"
  const char* mentions;  // what the line names
  int status;
  // What the probe's own error names, run on the same setup; null when the
  // probe passes all the same.
  const char* probe_names;
};

TEST_F(SetupCheck, EachBrokenSetupFailsOrWarnsOnItsOwnLine) {
  const std::vector<BrokenSetup> cases = {
      {"no SDK",
       [](const fs::path& sdk, ipu_sim::SimulatedC600&) {
         fs::remove_all(sdk);
         return std::vector<std::string>{};
       },
       "popc", "FAIL", "sdk/bin/popc: No such file or directory", 1, "popc "},
      {"a tool not executable",
       [](const fs::path& sdk, ipu_sim::SimulatedC600&) {
         // Replaces the whole mode, so every execute bit goes while the file still exists. That
         // separates this failure from a missing tool.
         fs::permissions(sdk / "bin/pop-objdump", fs::perms::owner_read);
         return std::vector<std::string>{};
       },
       "pop-objdump", "FAIL", "sdk/bin/pop-objdump is not executable", 1, "sdk/bin/pop-objdump"},
      {"a bootloader that is a directory",
       [](const fs::path& sdk, ipu_sim::SimulatedC600&) {
         const fs::path file = sdk / "bin/ipu/tile_bootloader_cc_dbg_ipu21.elf";
         fs::remove(file);
         fs::create_directory(file);
         return std::vector<std::string>{};
       },
       "bootloader", "FAIL", "tile_bootloader_cc_dbg_ipu21.elf is a directory, not a regular file",
       1, "tile_bootloader_cc_dbg_ipu21.elf is a directory"},
      {"no runtime source",
       [this](const fs::path&, ipu_sim::SimulatedC600&) {
         return std::vector<std::string>{"--runtime", (scratch_ / "missing.S").string()};
       },
       "runtime", "FAIL", "missing.S (named by --runtime) does not compile", 1,
       "runtime source "},
      {"an untrusted cache root",
       [this](const fs::path&, ipu_sim::SimulatedC600&) {
         ::chmod((scratch_ / "cache").c_str(), 0777);
         return std::vector<std::string>{};
       },
       "kernel cache", "WARN", "is not used", 0, nullptr},
      {"no device",
       [](const fs::path&, ipu_sim::SimulatedC600&) {
         return std::vector<std::string>{"--device", "/dev/ipu7"};
       },
       "device /dev/ipu7", "FAIL", "open IPU device: No such file or directory", 1,
       "device /dev/ipu7"},
      {"a device held",
       [](const fs::path&, ipu_sim::SimulatedC600& card) {
         // The one row where check and probe disagree: the check only warns and exits 0, while the
         // probe, run without --wait, exits 1.
         card.faults().held_until = std::chrono::seconds(30);
         return std::vector<std::string>{};
       },
       "device /dev/ipu0", "WARN", "held by another probe", 0,
       "device /dev/ipu0 is held by another probe"},
  };
  for (const BrokenSetup& broken : cases) {
    SCOPED_TRACE(broken.what);
    // GoogleTest calls SetUp once per test, not per row, so it is repeated here to undo the last
    // row's damage, such as the 0777 cache mode.
    SetUp();
    card_.reset();
    // Faults are cleared apart from reset(), because the held card must still be held after the
    // reset that precedes the probe.
    card_.faults() = {};
    const fs::path sdk = sdk_copy();
    // Must follow sdk_copy(), which supplies the files to break, and precede both runs.
    const std::vector<std::string> options = broken.break_it(sdk, card_);
    const Outcome outcome = check(options, sdk);
    const std::string line = line_of(outcome.out, broken.line);
    EXPECT_EQ(line.substr(0, 4), broken.verdict) << outcome.out;
    EXPECT_NE(line.find(broken.mentions), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.status, broken.status) << outcome.out;
    // A warning or a failure says how to mend it, on the line below.
    const std::size_t at = outcome.out.find(line);
    // Skips the line and its newline, then compares the seven characters that open the next line.
    EXPECT_EQ(outcome.out.compare(at + line.size() + 1, 7, "  fix: "), 0) << outcome.out;

    // The probe itself, on the same setup, names the file or the device.
    card_.reset();
    std::vector<std::string> probe = options;
    probe.push_back((build_dir() / "examples" / "c600.ipucfg").string());
    probe.push_back(sdk.string());
    const Outcome run = breakcheck_test::run_command(probe, card_);
    if (broken.probe_names == nullptr) {
      EXPECT_EQ(run.status, 0) << run.err;
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_NE(run.err.find(broken.probe_names), std::string::npos) << run.err;
    }
  }
}

TEST(SetupHost, HugePagesAndMemoryAreReadFromWhatTheKernelPublishes) {
  const fs::path dir = fs::path(::testing::TempDir()) / "breakcheck-setup-host";
  fs::create_directories(dir);
  auto write = [&](const char* name, const char* text) {
    std::FILE* file = std::fopen((dir / name).c_str(), "w");
    std::fputs(text, file);
    std::fclose(file);
    return (dir / name).string();
  };
  // The kernel puts brackets around the mode in force, so the verdict must follow the bracketed
  // word and not the mere presence of the others.
  EXPECT_EQ(breakcheck::check_huge_pages(write("thp-madvise", "always [madvise] never\n")).verdict,
            breakcheck::Verdict::Pass);
  EXPECT_EQ(breakcheck::check_huge_pages(write("thp-never", "always madvise [never]\n")).verdict,
            breakcheck::Verdict::Warn);
  // A file that cannot be read is a warning, not a failure.
  EXPECT_EQ(breakcheck::check_huge_pages((dir / "absent").string()).verdict,
            breakcheck::Verdict::Warn);

  const std::string meminfo =
      write("meminfo", "MemTotal:       1000000 kB\nMemFree:  10 kB\nMemAvailable:  100000 kB\n");
  // 100000 kB is 97 whole MiB. At 40 MiB a card, two cards need 80 and fit, and three need 120 and
  // do not. MemFree would fail even two cards and MemTotal would pass three, so both verdicts
  // together show that MemAvailable is the figure used.
  EXPECT_EQ(breakcheck::check_memory(meminfo, 2).verdict, breakcheck::Verdict::Pass);
  const auto short_of = breakcheck::check_memory(meminfo, 3);
  EXPECT_EQ(short_of.verdict, breakcheck::Verdict::Fail);
  EXPECT_EQ(short_of.found, "97 MiB available, 120 MiB needed for the buffers of 3 cards at once");
}

}  // namespace
