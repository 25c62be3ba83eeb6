// Emitting the probe's tile programs. The package builder emits every one of
// the 1472 programs twice (sizing, then final placement), so this must stay a
// negligible part of a run. BM_ProbeOutputFloor does only what any emitter
// must: allocate and fill each tile's 20 bytes of code. Compare the medians of
//   breakcheck_bench --benchmark_filter=Probe --benchmark_repetitions=9
//                    --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "ipu_codegen/emit.hpp"
#include "ipu_exchange/topology.hpp"
#include "support/bytes.hpp"

namespace {

using namespace ipu_codegen;

std::vector<TileProgram> probe_programs() {
  std::vector<TileProgram> programs;
  for (std::uint16_t tile = 0; tile < ipu_exchange::c600_tile_count; ++tile) {
    ComputeStep step;
    step.symbol = "korvane_static_breakcheck";
    step.output_address = TileAddress::absolute(0x4c000);
    step.input_addresses = {TileAddress::absolute(0x4c000)};
    programs.push_back(TileProgram{tile, {TileStep(step)}});
  }
  return programs;
}

// A symbol table the size of the linked static runtime's.
SymbolTable runtime_symbols() {
  return {
      {"korvane_static_breakcheck", 0x4c400},
      {"korvane_static_complete", 0x4c200},
      {"korvane_static_copy_u16", 0x4c600},
      {"korvane_static_host_run", 0x4c680},
      {"korvane_static_patch_row", 0x4c700},
      {"korvane_static_patch_word", 0x4c780},
      {"korvane_static_repeat_call", 0x4c800},
      {"korvane_static_sample_cycle", 0x4c880},
      {"korvane_static_start", 0x4c018},
      {"korvane_static_worker_barrier", 0x4c500},
      {"korvane_static_completion", 0x58000},
      {"korvane_static_program", 0x60000},
      {"korvane_static_prng_seed", 0x1234},
      {"korvane_static_worker_stack_base", 0x5a000},
      {"korvane_static_worker_sync_context", 0x5b000},
      {"korvane_static_host_staging", 0},
  };
}

void BM_EmitProbePrograms(benchmark::State& state) {
  const std::vector<TileProgram> programs = probe_programs();
  const SymbolTable symbols = runtime_symbols();
  const HostProgram host;
  CodegenOptions options;
  options.code_address = 0x60000;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const TileProgram& program : programs) {
      auto generated = emit(program, symbols, host, options);
      if (!generated) {
        state.SkipWithError(generated.error().display().c_str());
        return;
      }
      bytes += generated->bytes.size();
      benchmark::DoNotOptimize(generated);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * programs.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EmitProbePrograms)->Unit(benchmark::kMicrosecond);

// The unavoidable work of the same output: one 20-byte code buffer per tile.
void BM_ProbeOutputFloor(benchmark::State& state) {
  constexpr std::uint32_t words[] = {0x1924c000, 0x1934c000, 0x18a13100, 0x1904c200, 0x43000000};
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (std::uint16_t tile = 0; tile < ipu_exchange::c600_tile_count; ++tile) {
      GeneratedProgram generated;
      generated.bytes.resize(sizeof words);
      for (std::size_t i = 0; i < 5; ++i) {
        support::store_le32(generated.bytes.data() + 4 * i, words[i]);
      }
      bytes += generated.bytes.size();
      benchmark::DoNotOptimize(generated);
    }
  }
  state.SetItemsProcessed(
      static_cast<std::int64_t>(state.iterations() * ipu_exchange::c600_tile_count));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ProbeOutputFloor)->Unit(benchmark::kMicrosecond);

}  // namespace
