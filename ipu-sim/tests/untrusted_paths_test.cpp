// The tools run as root on machines where other users write into /tmp: no
// path another user can prepare is followed, trusted or waited on. Each
// tool, as a process: a FIFO at any of its inputs or outputs is refused at
// once (a run that would wait on it fails by the time-out instead of
// hanging), a link or a file another user planted at an output path is
// replaced and what it names is untouched, and an output that cannot be
// written fails the run with an error that names it.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/file.hpp"
#include "support_test/other_user.hpp"

namespace {

namespace fs = std::filesystem;
using support_test::as_other_user;

// What `timeout` exits with when the time is up: the tool waited.
constexpr int timed_out = 124;

struct Outcome {
  int status = 0;
  std::string out;
  std::string err;
};

std::string text_of(const fs::path& path) {
  const auto bytes = support::read_file(path, support::input_limit);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<unreadable>");
}

std::string build_dir() {
  const char* dir = std::getenv("IPU_BUILD_DIR");
  return dir == nullptr ? std::string() : std::string(dir);
}

class UntrustedPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    if (build_dir().empty()) GTEST_SKIP() << "IPU_BUILD_DIR is not set";
    const fs::path build = fs::absolute(build_dir());
    config = (build / "examples" / "c600.ipucfg").string();
    sdk = (build / "sdk").string();
    bin = (build / "bin").string();
    // The probe tests' kernel cache: warm after the first run.
    setenv("IPU_KERNEL_CACHE", (build / "ipu_sim_probe_cache").c_str(), 1);
    dir =
        fs::absolute(fs::path(::testing::TempDir()) /
                     fmt::format("untrusted_paths_test.{}.{}", ::getpid(),
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Another user must reach the directories below it.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
  }

  // Runs a shell command line with a time-out of a few seconds; standard
  // output goes to a file unless `redirect` says otherwise.
  Outcome run(const std::string& line, const std::string& redirect = "",
              const std::string& cwd = "") {
    const fs::path out = dir / "command.out";
    const fs::path err = dir / "command.err";
    const std::string command =
        fmt::format("{}timeout 10 {} {} 2> {}", cwd.empty() ? "" : "cd " + cwd + " && ", line,
                    redirect.empty() ? "> " + out.string() : redirect, err.string());
    fs::remove(out);
    const int raw = std::system(command.c_str());
    Outcome outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, "", text_of(err)};
    if (fs::exists(out)) outcome.out = text_of(out);
    return outcome;
  }
  std::string sim(const std::string& options) {
    return fmt::format("{}/breakcheck-sim {} {} {}", bin, options, config, sdk);
  }
  fs::path write(const fs::path& path, const std::string& text) {
    EXPECT_TRUE(support::write_file(
        path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    return path;
  }

  std::string config;
  std::string sdk;
  std::string bin;
  fs::path dir;
};

TEST_F(UntrustedPaths, AFifoAtAnyInputOrOutputIsRefusedAtOnce) {
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  const std::string refused = fifo + " is a FIFO, not a regular file";
  const std::string text = write(dir / "cfg.txt", "0x2000 0x603\n").string();
  const std::string out = (dir / "out").string();
  const std::string popc = sdk + "/bin/popc";
  const std::string objdump = sdk + "/bin/pop-objdump";
  const std::string source = fs::absolute("device/static_runtime.S").string();

  // An SDK whose bootloader is a FIFO, and a working directory whose
  // runtime source is one.
  const fs::path fifo_sdk = dir / "sdk";
  fs::create_directories(fifo_sdk / "bin" / "ipu");
  for (const char* tool : {"popc", "pop-objdump"}) {
    fs::create_symlink(fs::path(sdk) / "bin" / tool, fifo_sdk / "bin" / tool);
  }
  const std::string bootloader = (fifo_sdk / "bin/ipu/tile_bootloader_cc_dbg_ipu21.elf").string();
  ASSERT_EQ(::mkfifo(bootloader.c_str(), 0666), 0);
  const fs::path source_dir = dir / "cwd";
  fs::create_directories(source_dir / "device");
  ASSERT_EQ(::mkfifo((source_dir / "device/static_runtime.S").c_str(), 0666), 0);

  struct Case {
    std::string what;
    std::string line;
    int status;
    std::string err;  // the end of standard error
    std::string cwd{};
  };
  const std::vector<Case> cases{
      // Inputs.
      {"CONFIG", fmt::format("{}/breakcheck-sim {} {}", bin, fifo, sdk), 1,
       "Error: read " + fifo + "\n\nCaused by:\n    " + refused + "\n"},
      {"the bootloader", fmt::format("{}/breakcheck-sim {} {}", bin, config, fifo_sdk.string()), 1,
       "Error: " + bootloader + " is a FIFO, not a regular file\n"},
      {"the runtime source", fmt::format("{}/breakcheck-sim {} {}", bin, config, sdk), 1,
       "device/static_runtime.S is a FIFO, not a regular file\n", source_dir.string()},
      {"breakcheck-replay's recording",
       fmt::format("{}/breakcheck-replay {} {} {}", bin, fifo, config, sdk), 2,
       "breakcheck-replay: read recording " + fifo + ": " + refused + "\n"},
      {"--check-recording", sim("--check-recording " + fifo), 2,
       "breakcheck-sim: read recording " + fifo + ": " + refused + "\n"},
      {"ipucfg build's text", fmt::format("{}/ipucfg build {} {}", bin, fifo, out), 1,
       "ipucfg: " + fifo + ": " + refused + "\n"},
      {"ipucfg dump's image", fmt::format("{}/ipucfg dump {}", bin, fifo), 1,
       "ipucfg: " + fifo + ": " + refused + "\n"},
      {"popc's source", fmt::format("{} --target ipu21 {} -o {}", popc, fifo, out), 1,
       "popc: error: cannot access " + fifo + "\n\nCaused by:\n    " + refused + "\n"},
      {"pop-objdump extract's container", fmt::format("{} extract ipu21 {}", objdump, fifo), 1,
       "pop-objdump: error: " + fifo + ": " + refused + "\n"},
      {"pop-objdump metadata's container", fmt::format("{} metadata ipu21 {}", objdump, fifo), 1,
       "pop-objdump: error: " + fifo + ": " + refused + "\n"},
      {"pop-objdump disasm's file", fmt::format("{} disasm {}", objdump, fifo), 1,
       "pop-objdump: error: " + fifo + ": " + refused + "\n"},
      // Outputs.
      {"--timeline", sim("--timeline " + fifo), 1,
       "Error: write timeline " + fifo + "\n\nCaused by:\n    " + refused + "\n"},
      {"--metrics", sim("--metrics " + fifo), 1,
       "Error: write metrics " + fifo + "\n\nCaused by:\n    " + refused + "\n"},
      {"--tile-map", sim("--tiles all --tile-map " + fifo), 1,
       "Error: write tile map " + fifo + "\n\nCaused by:\n    " + refused + "\n"},
      {"--record FILE", sim("--record " + fifo), 1,
       "Error: record " + fifo + "\n\nCaused by:\n    " + refused + "\n"},
      {"--record DIR", sim("--cards 2 --all-devices --record " + fifo), 1,
       "Error: record " + fifo + "\n\nCaused by:\n    " + fifo + " is a FIFO, not a directory\n"},
      {"--trace=FILE", sim("--trace=" + fifo), 2,
       "breakcheck-sim: " + fifo + ": " + refused + "\n"},
      {"--dump-tile", sim("--dump-tile 0=" + fifo), 1,
       "breakcheck-sim: " + fifo + ": " + refused + "\n"},
      {"ipucfg build's image", fmt::format("{}/ipucfg build {} {}", bin, text, fifo), 1,
       "ipucfg: " + fifo + ": " + refused + "\n"},
      {"popc -o", fmt::format("{} --target ipu21 {} -o {}", popc, source, fifo), 1,
       "popc: error: cannot access " + fifo + "\n\nCaused by:\n    " + refused + "\n"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = run(c.line, "", c.cwd);
    EXPECT_NE(outcome.status, timed_out) << c.what << ": it waited on the FIFO";
    EXPECT_EQ(outcome.status, c.status) << c.what << "\n" << outcome.err;
    EXPECT_TRUE(outcome.err.ends_with(c.err)) << c.what << "\n" << outcome.err;
  }
  struct stat info {};
  ASSERT_EQ(::lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

// Another user, in a sticky world-writable directory, plants at every
// output path a link to a file of root's, or a file of their own (with a
// second name to see whether it is written into). Root's runs replace each
// with a file of root's and leave what it named as it was.
TEST_F(UntrustedPaths, WhatAnotherUserPlantsAtAnOutputPathIsReplacedNotWrittenThrough) {
  const fs::path victim = write(dir / "victim", "root's own\n");
  const fs::path victim_dir = dir / "victim-dir";
  fs::create_directories(victim_dir);
  const fs::path shared = dir / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const std::vector<std::string> outputs{"trace.txt",    "tile0.bin", "timeline.json",
                                         "metrics.prom", "run.rec",   "tile-map.svg",
                                         "cfg.ipucfg",   "kernel.gp"};
  ASSERT_EQ(as_other_user([&] {
              for (const std::string& name : outputs) {
                const fs::path link = shared / ("link-" + name);
                const fs::path file = shared / ("file-" + name);
                if (::symlink(victim.c_str(), link.c_str()) != 0) return 1;
                const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                if (fd < 0 || ::write(fd, "planted\n", 8) != 8 || ::fchmod(fd, 0666) != 0) return 2;
                ::close(fd);
                if (::link(file.c_str(), (shared / ("keep-" + name)).c_str()) != 0) return 3;
              }
              // --record DIR: a link to a directory of root's, and a
              // directory of the user's own holding a link and a file.
              if (::symlink(victim_dir.c_str(), (shared / "recs-link").c_str()) != 0) return 4;
              if (::mkdir((shared / "recs").c_str(), 0777) != 0) return 5;
              if (::symlink(victim.c_str(), (shared / "recs/ipu0.rec").c_str()) != 0) return 6;
              if (::symlink(victim.c_str(), (shared / "recs/ipu1.rec").c_str()) != 0) return 7;
              return 0;
            }),
            0);

  const std::string text = write(dir / "cfg.txt", "0x2000 0x603\n").string();
  const std::string source = fs::absolute("device/static_runtime.S").string();
  for (const std::string prefix : {"link-", "file-"}) {
    auto at = [&](const std::string& name) { return (shared / (prefix + name)).string(); };
    const Outcome probe = run(sim(fmt::format(
        "--trace={} --dump-tile 0={} --timeline {} --metrics {} --record {} --tiles all --tile-map {}",
        at("trace.txt"), at("tile0.bin"), at("timeline.json"), at("metrics.prom"), at("run.rec"),
        at("tile-map.svg"))));
    EXPECT_EQ(probe.status, 0) << probe.err;
    const Outcome image = run(fmt::format("{}/ipucfg build {} {}", bin, text, at("cfg.ipucfg")));
    EXPECT_EQ(image.status, 0) << image.err;
    const Outcome gp =
        run(fmt::format("{}/bin/popc --target ipu21 {} -o {}", sdk, source, at("kernel.gp")));
    EXPECT_EQ(gp.status, 0) << gp.err;
    for (const std::string& name : outputs) {
      struct stat info {};
      ASSERT_EQ(::lstat(at(name).c_str(), &info), 0) << at(name);
      EXPECT_TRUE(S_ISREG(info.st_mode)) << at(name);
      EXPECT_EQ(info.st_uid, 0u) << at(name);
      EXPECT_EQ(info.st_nlink, 1u) << at(name);
      EXPECT_GT(info.st_size, 0) << at(name);
      EXPECT_EQ(text_of(shared / ("keep-" + name)), "planted\n") << name;
    }
  }
  const Outcome recordings =
      run(sim("--cards 2 --all-devices --record " + (shared / "recs").string()));
  EXPECT_EQ(recordings.status, 0) << recordings.err;
  for (const char* name : {"recs/ipu0.rec", "recs/ipu1.rec"}) {
    EXPECT_FALSE(fs::is_symlink(shared / name)) << name;
    EXPECT_TRUE(text_of(shared / name).starts_with("breakcheck-recording ")) << name;
  }
  const std::string recs_link = (shared / "recs-link").string();
  const Outcome refused = run(sim("--cards 2 --all-devices --record " + recs_link));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: record " + recs_link + "\n\nCaused by:\n    " + recs_link +
                             " is a symbolic link, not a directory\n");

  EXPECT_EQ(text_of(victim), "root's own\n");
  EXPECT_TRUE(fs::is_empty(victim_dir));
  // No temporary file is left anywhere.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
}

// A report or a trace that cannot be written is the run's failure, with an
// error naming the stream, never an exit status 0 or an abort.
TEST_F(UntrustedPaths, AnOutputThatCannotBeWrittenFailsTheRun) {
  const std::string image = (dir / "cfg.ipucfg").string();
  const std::string text = write(dir / "cfg.txt", "0x2000 0x603\n").string();
  ASSERT_EQ(run(fmt::format("{}/ipucfg build {} {}", bin, text, image)).status, 0);
  const std::string gp = (dir / "kernel.gp").string();
  ASSERT_EQ(run(fmt::format("{}/bin/popc --target ipu21 {} -o {}", sdk,
                            fs::absolute("device/static_runtime.S").string(), gp))
                .status,
            0);
  const std::string full_stdout =
      "Error: write standard output\n\nCaused by:\n    No space left on device (os error 28)\n";
  struct Case {
    std::string what;
    std::string line;
    std::string redirect;
    std::string err;  // the end of standard error
  };
  const std::vector<Case> cases{
      {"the JSON document on a full disk", sim("--format json"), "> /dev/full", full_stdout},
      {"the report line on a full disk", sim(""), "> /dev/full", full_stdout},
      {"the report line on a closed standard output", sim(""), ">&-",
       "Error: write standard output\n\nCaused by:\n    Bad file descriptor (os error 9)\n"},
      {"--version on a full disk", sim("--version"), "> /dev/full", full_stdout},
      {"--trace on a full disk", sim("--trace=/dev/full"), "",
       "breakcheck-sim: write trace /dev/full: No space left on device (os error 28)\n"},
      {"ipucfg dump on a full disk", fmt::format("{}/ipucfg dump {}", bin, image), "> /dev/full",
       "ipucfg: write standard output: No space left on device (os error 28)\n"},
      {"pop-objdump extract on a full disk",
       fmt::format("{}/bin/pop-objdump extract ipu21 {}", sdk, gp), "> /dev/full",
       "pop-objdump: error: writing standard output: No space left on device (os error 28)\n"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = run(c.line, c.redirect);
    EXPECT_EQ(outcome.status, 1) << c.what << "\n" << outcome.err;
    EXPECT_TRUE(outcome.err.ends_with(c.err)) << c.what << "\n" << outcome.err;
  }
  // A stream name is the process's own stream, and a device takes the
  // trace as it is.
  const Outcome to_stdout = run(sim("--trace=/dev/stdout"));
  EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
  EXPECT_NE(to_stdout.out.find("] close fd 1000\n"), std::string::npos);
  EXPECT_NE(to_stdout.out.find("tile=0 context_state=3 "), std::string::npos);
  EXPECT_TRUE(fs::is_symlink("/dev/stdout"));
  EXPECT_EQ(run(sim("--trace=/dev/null")).status, 0);
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

}  // namespace
