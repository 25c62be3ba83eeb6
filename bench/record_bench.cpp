// What `--record` costs a run: the whole command (build from a warm kernel
// cache, then open, load and probe the simulated card) without and with a
// recording, alternated one of each per iteration, in turns, so that a
// change in the machine's load reaches both alike. `plain_ms` and
// `recorded_ms` are the medians over the iterations, `overhead` the median
// of the iterations' ratios minus one (the same of the process's processor
// time in the `cpu` counters), `recording_kB` and `lines` the recording's size. The
// argument selects --tiles first (0) or --tiles all (1). Run
//   breakcheck_bench --benchmark_filter=Record --benchmark_repetitions=5
//                    --benchmark_report_aggregates_only=true
// from the repository root after a build (CONFIG and SDK come from build/,
// or $IPU_BUILD_DIR).

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "breakcheck/run.hpp"
#include "ipu_sim/simulated_c600.hpp"

namespace {

namespace fs = std::filesystem;

fs::path build_dir() {
  const char* build = std::getenv("IPU_BUILD_DIR");
  return fs::path(build != nullptr ? build : "build");
}

// One run of the command on a fresh card; its exit status.
int run_once(const std::vector<std::string>& arguments) {
  ipu_sim::SimulatedC600 card;
  std::FILE* sink = std::fopen("/dev/null", "w");
  const int status = breakcheck::run_main(arguments, card, sink, sink);
  std::fclose(sink);
  return status;
}

void BM_RecordingRatio(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  const fs::path config = build_dir() / "examples" / "c600.ipucfg";
  const fs::path sdk = build_dir() / "sdk";
  const fs::path cache = build_dir() / "recordings" / "kernel-cache";
  ::setenv("IPU_KERNEL_CACHE", cache.c_str(), 1);
  const fs::path recording =
      fs::temp_directory_path() / fmt::format("breakcheck_bench.{}.rec", ::getpid());

  std::vector<std::string> plain;
  if (state.range(0) == 1) plain = {"--tiles", "all"};
  std::vector<std::string> recorded = plain;
  recorded.insert(recorded.end(), {"--record", recording.string()});
  for (auto* arguments : {&plain, &recorded}) {
    arguments->insert(arguments->end(), {config.string(), sdk.string()});
  }
  // A first run warms the kernel cache and the page cache.
  if (run_once(plain) != 0) {
    state.SkipWithError("the probe fails on the simulated card: build the tree first");
    return;
  }

  std::vector<double> plains;
  std::vector<double> recordeds;
  std::vector<double> ratios;
  std::vector<double> cpu_plains;
  std::vector<double> cpu_recordeds;
  std::vector<double> cpu_ratios;
  // Wall time, and the process's processor time, which a busy machine's
  // other work disturbs less.
  struct Times {
    double wall_ms = 0;
    double cpu_ms = 0;
  };
  const auto cpu_now = [] {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  };
  const auto timed = [&](const std::vector<std::string>& arguments) {
    const double cpu_start = cpu_now();
    const auto start = clock::now();
    (void)run_once(arguments);
    return Times{std::chrono::duration<double, std::milli>(clock::now() - start).count(),
                 cpu_now() - cpu_start};
  };
  bool plain_first = true;
  for (auto _ : state) {
    // Which run goes first changes every iteration, so that neither always
    // finds the memory the other just let go.
    Times p;
    Times r;
    if (plain_first) {
      p = timed(plain);
      r = timed(recorded);
    } else {
      r = timed(recorded);
      p = timed(plain);
    }
    plain_first = !plain_first;
    plains.push_back(p.wall_ms);
    recordeds.push_back(r.wall_ms);
    ratios.push_back(r.wall_ms / p.wall_ms);
    cpu_plains.push_back(p.cpu_ms);
    cpu_recordeds.push_back(r.cpu_ms);
    cpu_ratios.push_back(r.cpu_ms / p.cpu_ms);
  }
  std::error_code error;
  const auto bytes = fs::file_size(recording, error);
  std::size_t lines = 0;
  if (std::FILE* file = std::fopen(recording.c_str(), "r")) {
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) lines += c == '\n';
    std::fclose(file);
  }
  fs::remove(recording, error);
  state.counters["plain_ms"] = bench::median(plains);
  state.counters["recorded_ms"] = bench::median(recordeds);
  state.counters["overhead"] = bench::median(ratios) - 1.0;
  state.counters["plain_cpu_ms"] = bench::median(cpu_plains);
  state.counters["recorded_cpu_ms"] = bench::median(cpu_recordeds);
  state.counters["cpu_overhead"] = bench::median(cpu_ratios) - 1.0;
  state.counters["recording_kB"] = error ? 0.0 : static_cast<double>(bytes) / 1e3;
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_RecordingRatio)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
