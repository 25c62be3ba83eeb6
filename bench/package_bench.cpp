// The package build of the probe's 1472 programs on a warm kernel cache: the
// runtime compile is a cache hit, so what remains is the sizing link, two
// emissions per program, 1472 per-tile runtime links, the assembly of the
// tile images and validation. Run from the repository root (the runtime
// source is "device/static_runtime.S"), with the SDK of the build tree:
//   build/bin/breakcheck_bench --benchmark_filter='Package' --benchmark_repetitions=9
//     --benchmark_report_aggregates_only=true  (one command line)
// `per_tile` is the build's time divided by 1472. BM_PackageImageFloor copies
// a finished application, the bytes any builder must write; BM_PackageTileLinks
// is the 1472 per-tile links alone, the part the prepared objects keep cheap.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "ipu_exchange/topology.hpp"
#include "ipu_package_builder/package.hpp"
#include "support/file.hpp"

namespace {

namespace fs = std::filesystem;

constexpr double kTiles = ipu_exchange::c600_tile_count;
const fs::path kRuntimeSource = "device/static_runtime.S";

ipu_elf::Toolchain bench_toolchain() {
  const char* build = std::getenv("IPU_BUILD_DIR");
  return ipu_elf::Toolchain::from_sdk(fs::path(build != nullptr ? build : "build") / "sdk");
}

std::vector<ipu_codegen::TileProgram> probe_programs() {
  std::vector<ipu_codegen::TileProgram> programs;
  for (std::uint16_t tile = 0; tile < ipu_exchange::c600_tile_count; ++tile) {
    ipu_codegen::ComputeStep step;
    step.symbol = "korvane_static_breakcheck";
    step.output_address = ipu_codegen::TileAddress::absolute(0x4C000);
    step.input_addresses = {ipu_codegen::TileAddress::absolute(0x4C000)};
    programs.push_back(ipu_codegen::TileProgram{tile, {ipu_codegen::TileStep(step)}});
  }
  return programs;
}

// Builds once, which also warms the kernel cache; null with the reason set
// on `state` when the build fails.
std::optional<ipu_package::Application> warm_build(
    benchmark::State& state, const std::vector<ipu_codegen::TileProgram>& programs,
    const ipu_elf::Toolchain& toolchain) {
  auto built = ipu_codegen::build_tile_program_package(programs, {}, toolchain, kRuntimeSource);
  if (!built) {
    state.SkipWithError(support::report(built.error()).c_str());
    return std::nullopt;
  }
  return std::move(*built);
}

void BM_PackageBuildProbe(benchmark::State& state) {
  const auto programs = probe_programs();
  const auto toolchain = bench_toolchain();
  if (!warm_build(state, programs, toolchain)) return;
  for (auto _ : state) {
    auto built = ipu_codegen::build_tile_program_package(programs, {}, toolchain, kRuntimeSource);
    if (!built) {
      state.SkipWithError(support::report(built.error()).c_str());
      break;
    }
    benchmark::DoNotOptimize(built->tiles.data());
  }
  state.counters["per_tile"] = benchmark::Counter(
      kTiles, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PackageBuildProbe)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PackageImageFloor(benchmark::State& state) {
  const auto programs = probe_programs();
  const auto built = warm_build(state, programs, bench_toolchain());
  if (!built) return;
  std::size_t bytes = 0;
  for (const auto& tile : built->tiles) {
    for (const auto& segment : tile.segments) bytes += segment.data.size();
  }
  for (auto _ : state) {
    ipu_package::Application copy = *built;
    benchmark::DoNotOptimize(copy.tiles.data());
  }
  state.counters["per_tile"] = benchmark::Counter(
      kTiles, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["segment_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PackageImageFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PackageTileLinks(benchmark::State& state) {
  const auto toolchain = bench_toolchain();
  const auto artifact = toolchain.compile(kRuntimeSource, "static_runtime", {});
  if (!artifact) {
    state.SkipWithError(support::report(artifact.error()).c_str());
    return;
  }
  auto object = support::read_file(artifact->object, support::input_limit);
  if (!object) {
    state.SkipWithError(support::report(object.error()).c_str());
    return;
  }
  const std::vector<std::vector<std::uint8_t>> objects{std::move(*object)};
  const auto prepared = ipu_elf::PreparedObjects::prepare(objects);
  if (!prepared) {
    state.SkipWithError(support::report(prepared.error()).c_str());
    return;
  }
  const ipu_codegen::KernelBuildPlan plan;
  const std::vector<std::string> retained{"korvane_static_breakcheck", "korvane_static_complete",
                                          "korvane_static_worker_barrier"};
  // The builder's path: the sizing link kept as a template, each tile a
  // relink; with a range argument of 0 every tile is a full link instead
  // (the reference path).
  const bool relink = state.range(0) != 0;
  const ipu_elf::RelinkTemplate sizing = ipu_codegen::runtime_relink_template(
      *prepared, *ipu_codegen::runtime_symbols(support::LogicalTile{0}, 0, 0), plan, retained);
  for (auto _ : state) {
    for (std::uint16_t tile = 0; tile < ipu_exchange::c600_tile_count; ++tile) {
      const auto externals = *ipu_codegen::runtime_symbols(support::LogicalTile{tile}, 0x60000, 0);
      auto linked = relink ? ipu_codegen::relink_runtime(sizing, externals)
                           : ipu_codegen::link_runtime(*prepared, externals, plan, retained);
      if (!linked) {
        state.SkipWithError(support::report(linked.error()).c_str());
        return;
      }
      benchmark::DoNotOptimize(linked->bytes.data());
    }
  }
  state.counters["per_tile"] = benchmark::Counter(
      kTiles, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PackageTileLinks)
    ->ArgName("relink")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
