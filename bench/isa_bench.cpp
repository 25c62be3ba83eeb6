// The tile interpreter's speed on a loop-heavy program: a counted loop that
// loads, increments and stores a word (five instructions per iteration, one
// of them a taken branch). BM_TileDecodeFloor does only what every step must
// do before executing anything: decode the same words through the table.
// Items are instructions; compare the medians of
//   breakcheck_bench --benchmark_filter=Tile --benchmark_repetitions=9
//                    --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "ipu_isa/interpreter.hpp"

namespace {

using ipu_isa::Opcode;

constexpr std::uint32_t code = 0x4C000;
constexpr std::uint32_t iterations = 1'000'000;

std::uint32_t w(Opcode opcode, std::vector<std::int64_t> operands) {
  return ipu_isa::encode(opcode, operands).value_or(0);
}

std::vector<std::uint32_t> loop_program() {
  return {
      w(Opcode::Setzi, {1, 0xF4240}),  // iterations
      w(Opcode::Setzi, {3, 0x60000}),
      w(Opcode::Setzi, {15, 0}),
      w(Opcode::Ld32, {2, 3, 15, 0}),  // loop
      w(Opcode::Add, {2, 2, 1}),
      w(Opcode::St32, {2, 3, 15, 0}),
      w(Opcode::Add, {1, 1, -1}),
      w(Opcode::Brnz, {1, code + 12}),
      w(Opcode::Halt, {}),
  };
}
static_assert(iterations == 0xF4240);

ipu_isa::TileMemory loaded() {
  ipu_isa::TileMemory memory;
  const auto program = loop_program();
  for (std::size_t i = 0; i < program.size(); ++i) {
    (void)memory.write32(code + static_cast<std::uint32_t>(4 * i), program[i]);
  }
  return memory;
}

template <bool Traced>
void run_loop(benchmark::State& state) {
  ipu_isa::TileMemory memory = loaded();
  std::uint64_t instructions = 0;
  std::uint64_t events = 0;
  const ipu_isa::TraceHook hook = [&](const ipu_isa::TraceEvent&) { ++events; };
  for (auto _ : state) {
    ipu_isa::TileContext context;
    context.start(code);
    const auto result =
        Traced ? ipu_isa::run(context, memory, ~0ull, hook) : ipu_isa::run(context, memory, ~0ull);
    if (result.reason != ipu_isa::StopReason::Halted) state.SkipWithError("loop did not halt");
    instructions += result.executed;
    benchmark::DoNotOptimize(memory);
  }
  benchmark::DoNotOptimize(events);
  state.SetItemsProcessed(static_cast<std::int64_t>(instructions));
}

void BM_TileInterpreterLoop(benchmark::State& state) { run_loop<false>(state); }
void BM_TileInterpreterLoopTraced(benchmark::State& state) { run_loop<true>(state); }

void BM_TileDecodeFloor(benchmark::State& state) {
  const auto program = loop_program();
  const std::vector<std::uint32_t> body(program.begin() + 3, program.begin() + 8);
  std::uint64_t decoded = 0;
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < iterations; ++i) {
      for (std::uint32_t word : body) {
        benchmark::DoNotOptimize(ipu_isa::decode(word));
      }
    }
    decoded += std::uint64_t{iterations} * body.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(decoded));
}

BENCHMARK(BM_TileInterpreterLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TileInterpreterLoopTraced)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TileDecodeFloor)->Unit(benchmark::kMillisecond);

}  // namespace
