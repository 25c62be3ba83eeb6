// The benchmark binary's entry: the usual console report, then one summary
// line per figure with its ratio to the floor or baseline measured in the
// same run. With --benchmark_repetitions the summary uses the medians,
// otherwise the single run of each benchmark.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>
#include "support/out_of_memory.hpp"

namespace {

// What the summary keeps of one benchmark: its time in seconds, whatever unit it was registered
// with, and a copy of its counters.
struct Figure {
  double seconds = 0;  // real time per iteration
  benchmark::UserCounters counters;
};

// Collects while the benchmarks run and prints at the end: ReportRuns stores a Figure under the
// benchmark's name, and Finalize looks the names up. A line whose figures were not stored is left
// out, so a filtered run gives a shorter summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit SummaryReporter(OutputOptions options) : benchmark::ConsoleReporter(options) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // A benchmark that called SkipWithError leaves no figure, so its summary line drops out
      // instead of showing a meaningless time.
      if (run.error_occurred) continue;
      // With repetitions the library reports every repetition and then the aggregates; the
      // repetitions fail `single`, and the mean and the deviation fail `median`, so one entry per
      // benchmark gets through.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (!median && !single) continue;
      // run_name lacks the "_median" suffix of the printed name, so the same key serves repeated
      // and single runs. The adjusted time is in the run's own unit, and dividing by the
      // multiplier gives seconds: 250 ms / 1e3 = 0.25.
      figures_[run.run_name.str()] =
          Figure{run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit),
                 run.counters};
    }
  }

  // The names looked up here must match the registered ones in full, with the argument ("/65536"
  // for 64 * 1024) and the "/real_time" that UseRealTime adds; after a rename the line disappears
  // without an error.
  void Finalize() override {
    benchmark::ConsoleReporter::Finalize();
    std::printf("\nSummary (medians when repeated; ratios from this run):\n");
    versus("load of 1472 tiles, 100-byte images", "BM_Load1472Tiles/100/real_time",
           "BM_LoadFloor/100/real_time", "its floor", "at most 1.1");
    versus("load of 1472 tiles, 64 KiB images", "BM_Load1472Tiles/65536/real_time",
           "BM_LoadFloor/65536/real_time", "its floor", "");
    // The probe's images are the 100-byte kind; 64 KiB images show how the
    // load scales and have no target.
    for (const char* size : {"100", "65536"}) {
      // The ratio is a median of its own, so it need not equal the quotient of the two times
      // printed beside it.
      if (const Figure* ratio = find(std::string("BM_LoadRatio/") + size + "/real_time")) {
        std::printf("  load and floor alternated, %s-byte images: load %.2f ms, floor %.2f ms:"
                    " ratio %.2f%s\n",
                    size, counter(*ratio, "load_ms"), counter(*ratio, "floor_ms"),
                    counter(*ratio, "ratio"),
                    std::string(size) == "100" ? " (target: at most 1.1)" : "");
      }
    }
    if (const Figure* build = find("BM_PackageBuildProbe/real_time")) {
      // 1472 tiles are 14.72 hundreds: a build of 29.44 ms comes to 2 ms per hundred.
      std::printf("  package build of the probe, warm cache: %.2f ms, %.3f ms per hundred tiles"
                  " (target: under 30 ms, at most 2 ms per hundred)\n",
                  build->seconds * 1e3, build->seconds * 1e3 / 14.72);
    }
    versus("package build", "BM_PackageBuildProbe/real_time", "BM_PackageImageFloor/real_time",
           "copying its application", "");
    // Here a larger ratio is better: 10 us one-shot against 2 us prepared gives 5.00. Targets are
    // printed as text and not compared with the result.
    versus("one-shot link", "BM_LinkOneShot", "BM_LinkPrepared", "a prepared link", "at least 5");
    if (const Figure* ratio = find("BM_LinkRatio")) {
      std::printf("  interleaved links: one-shot %.2f us, prepared %.2f us: ratio %.2f"
                  " (target: at least 5)\n",
                  counter(*ratio, "one_shot_us"), counter(*ratio, "prepared_us"),
                  counter(*ratio, "ratio"));
    }
    versus("prepared link", "BM_LinkPrepared", "BM_LinkImageFloor", "copying its image", "");
    if (const Figure* loop = find("BM_TileInterpreterLoop")) {
      std::printf("  tile interpreter loop: %.1f million instructions per second"
                  " (target: at least 100)\n",
                  counter(*loop, "items_per_second") / 1e6);
    }
    versus("tile interpreter loop", "BM_TileInterpreterLoop", "BM_TileDecodeFloor",
           "decoding the same words", "");
    versus("probe program emission", "BM_EmitProbePrograms", "BM_ProbeOutputFloor", "its output",
           "");
    versus("object parse", "BM_ElfReaderParse", "BM_ElfCopyFloor", "copying the object", "");
    versus("cache key", "BM_CacheKey", "BM_CacheKeyFloor", "hashing its bytes", "");
    for (const char* tiles : {"0", "1"}) {
      // "iterations:15" comes from the fixed Iterations(15) of BM_RecordingRatio; a change there
      // has to be made here too.
      const Figure* r =
          find(std::string("BM_RecordingRatio/") + tiles + "/iterations:15/real_time");
      if (r == nullptr) continue;
      // The overheads are stored as fractions, the ratio minus one, so 0.08 prints as 8.0%.
      std::printf("  --record, --tiles %s: run %.1f ms, recorded %.1f ms: overhead %.1f%%;"
                  " processor time %.1f ms, recorded %.1f ms: overhead %.1f%%;"
                  " recording %.1f kB in %.0f lines (target: under 10%%)\n",
                  *tiles == '0' ? "first" : "all", counter(*r, "plain_ms"),
                  counter(*r, "recorded_ms"), counter(*r, "overhead") * 100.0,
                  counter(*r, "plain_cpu_ms"), counter(*r, "recorded_cpu_ms"),
                  counter(*r, "cpu_overhead") * 100.0, counter(*r, "recording_kB"),
                  counter(*r, "lines"));
    }
  }

 private:
  // Null when no figure was stored under `name`. The pointer leads into the map.
  [[nodiscard]] const Figure* find(const std::string& name) const {
    const auto it = figures_.find(name);
    return it == figures_.end() ? nullptr : &it->second;
  }

  // A missing counter reads as 0, the same as one that was measured as zero.
  [[nodiscard]] static double counter(const Figure& figure, const std::string& name) {
    const auto it = figure.counters.find(name);
    return it == figure.counters.end() ? 0.0 : it->second.value;
  }

  // Milliseconds from 1 ms up, microseconds below: 0.0025 gives "2.50 ms", 0.0004 gives "400.00
  // us".
  static std::string shown(double seconds) {
    char text[32];
    if (seconds >= 1e-3) {
      std::snprintf(text, sizeof text, "%.2f ms", seconds * 1e3);
    } else {
      std::snprintf(text, sizeof text, "%.2f us", seconds * 1e6);
    }
    return text;
  }

  // "what: A against B for `baseline`: ratio R", when both ran.
  void versus(const char* what, const std::string& measured, const std::string& floor,
              const char* baseline, const char* target) const {
    const Figure* a = find(measured);
    const Figure* b = find(floor);
    // Also keeps a zero floor time out of the division below.
    if (a == nullptr || b == nullptr || b->seconds <= 0) return;
    std::printf("  %s: %s against %s for %s: ratio %.2f", what, shown(a->seconds).c_str(),
                shown(b->seconds).c_str(), baseline, a->seconds / b->seconds);
    if (*target != '\0') std::printf(" (target: %s)", target);
    std::printf("\n");
  }

  std::map<std::string, Figure> figures_;
};

}  // namespace

int run_benchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has taken the flags it knows out of argv, so whatever is left after the program
  // name is a mistake.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Colour only on a terminal, as the library's own entry decides by default.
  SummaryReporter reporter(::isatty(STDOUT_FILENO) != 0
                               ? benchmark::ConsoleReporter::OO_ColorTabular
                               : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

int main(int argc, char** argv) {
  return support::guard_main([&] { return run_benchmarks(argc, argv); });
}
