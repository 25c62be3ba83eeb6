// Whole runs of the command on a host of simulated cards.
//
// BM_FleetRun/CARDS/JOBS is one run, in-process: the application built once
// (the runtime from the kernel cache), then CARDS cards probed with at most
// JOBS at once; "cards_ms" is the wall-clock of the card jobs alone (the run
// less its build). BM_FleetPeakResident/CARDS/JOBS runs breakcheck-sim as a
// child process and reports its peak resident size, its VmHWM read from
// /proc while it runs (wait4's ru_maxrss would not do: a child spawned from
// this large process starts with this process's high-water mark). Each card
// in flight holds a 42 MB transport buffer; each simulated card keeps its
// tiles' memory until the end. BM_TrapPoll/0 and /1 are
// runs with --tiles first and --tiles all; "trap_wait_card_ms" is the trap
// stage on the card's clock (exact, the register accesses' modelled time)
// and the real time is the host's. Run from the repository root after a build:
//   build/bin/breakcheck_bench --benchmark_filter='Fleet|TrapPoll'

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "breakcheck/run.hpp"
#include "ipu_sim/simulated_c600.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path build_dir() {
  const char* dir = std::getenv("IPU_BUILD_DIR");
  return dir != nullptr ? fs::path(dir) : fs::path("build");
}

breakcheck::Options options(std::uint32_t jobs, breakcheck::TileSelection tiles) {
  breakcheck::Options o;
  o.config = (build_dir() / "examples" / "c600.ipucfg").string();
  o.sdk = (build_dir() / "sdk").string();
  o.all_devices = true;
  o.jobs = jobs;
  o.tiles = tiles;
  return o;
}

// The "VmHWM:" line of a /proc/PID/status file, in KiB; 0 once it is gone.
double vm_high_water_kib(const std::string& path) {
  std::ifstream status(path);
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr);
  }
  return 0;
}

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

void BM_FleetRun(benchmark::State& state) {
  const auto cards = static_cast<std::uint32_t>(state.range(0));
  const auto jobs = static_cast<std::uint32_t>(state.range(1));
  const breakcheck::Options o = options(jobs, breakcheck::TileSelection::First);
  double cards_seconds = 0;
  for (auto _ : state) {
    ipu_sim::SimulatedC600 host;
    host.set_card_count(cards);
    const auto start = std::chrono::steady_clock::now();
    const breakcheck::RunResult result = breakcheck::run(o, host);
    const auto total = std::chrono::steady_clock::now() - start;
    if (!result.passed()) {
      state.SkipWithError("the run failed (is the build there?)");
      return;
    }
    std::chrono::nanoseconds build{0};
    for (const breakcheck::Stage& stage : result.build_stages) build += stage.duration;
    cards_seconds += seconds(total - build);
  }
  state.counters["cards_ms"] = 1e3 * cards_seconds / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FleetRun)
    ->Args({1, 1})
    ->Args({4, 1})
    ->Args({4, 4})
    ->Args({16, 1})
    ->Args({16, 4})
    ->Args({16, 16})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_FleetPeakResident(benchmark::State& state) {
  const std::string cards = std::to_string(state.range(0));
  const std::string jobs = std::to_string(state.range(1));
  const std::string sim = (build_dir() / "bin" / "breakcheck-sim").string();
  const std::string config = (build_dir() / "examples" / "c600.ipucfg").string();
  const std::string sdk = (build_dir() / "sdk").string();
  std::vector<std::string> arguments{sim,      "--cards", cards,  "--all-devices",
                                     "--jobs", jobs,      config, sdk};
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  double peak_mb = 0;
  for (auto _ : state) {
    pid_t child = 0;
    if (posix_spawn(&child, sim.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("breakcheck-sim did not start");
      break;
    }
    int status = 0;
    double high_water_kib = 0;
    const std::string status_file = "/proc/" + std::to_string(child) + "/status";
    while (true) {
      high_water_kib = std::max(high_water_kib, vm_high_water_kib(status_file));
      const pid_t done = ::waitpid(child, &status, WNOHANG);
      if (done == child) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("breakcheck-sim failed");
      break;
    }
    peak_mb = std::max(peak_mb, high_water_kib / 1024.0);
  }
  posix_spawn_file_actions_destroy(&actions);
  state.counters["peak_rss_MB"] = peak_mb;
}
BENCHMARK(BM_FleetPeakResident)
    ->Args({1, 1})
    ->Args({4, 4})
    ->Args({16, 1})
    ->Args({16, 4})
    ->Args({16, 16})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_TrapPoll(benchmark::State& state) {
  const auto tiles =
      state.range(0) == 0 ? breakcheck::TileSelection::First : breakcheck::TileSelection::All;
  const breakcheck::Options o = options(1, tiles);
  double card_seconds = 0;
  for (auto _ : state) {
    ipu_sim::SimulatedC600 card;
    const breakcheck::RunResult result = breakcheck::run(o, card);
    if (!result.passed()) {
      state.SkipWithError("the run failed (is the build there?)");
      return;
    }
    for (const breakcheck::Stage& stage : result.cards.front().stages) {
      if (stage.name == "trap_wait") card_seconds = seconds(stage.duration);
    }
  }
  state.counters["trap_wait_card_ms"] = 1e3 * card_seconds;
}
BENCHMARK(BM_TrapPoll)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
