// Reading tile objects and keying the kernel cache. The tile linker parses
// the static runtime's object afresh for each of its 1473 links, and every
// run of the command computes one cache key before it can reuse a compiled
// runtime, so both must stay small. The floors do only what cannot be
// avoided: copy the object's bytes (the reader keeps its own copy) and hash
// the cache key's bytes. Compare the medians of
//   breakcheck_bench --benchmark_filter='Elf|CacheKey' --benchmark_repetitions=9
//                    --benchmark_report_aggregates_only=true
// run from the repository root (the object comes from ipu-elf/tests/data).
// BM_KernelCacheHit is the rest of a warm run's cache lookup, after the key:
// the root and the entry judged, the three files found and the object read
// and inspected; argument 0 under a root named by IPU_KERNEL_CACHE, 1 under a
// fallback root (XDG_CACHE_HOME), whose path from / is longer. It compiles
// device/static_runtime.S once with the build tree's SDK (IPU_BUILD_DIR, else
// build/sdk).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ipu_elf/inspect.hpp"
#include "ipu_elf/object_reader.hpp"
#include "ipu_toolchain/cache.hpp"
#include "ipu_toolchain/toolchain.hpp"
#include "support/bytes.hpp"
#include "support/file.hpp"
#include "support/sha256.hpp"

namespace {

// A compiler-made ELF32 little-endian object with its machine set to IPU tile.
std::vector<std::uint8_t> sample_object() {
  const char* root = std::getenv("IPU_SOURCE_DIR");
  const std::filesystem::path path =
      std::filesystem::path(root != nullptr ? root : ".") / "ipu-elf/tests/data/arm_le.o";
  auto bytes = support::read_file(path, support::input_limit);
  if (!bytes || bytes->size() < 20) return {};
  support::store_le16(bytes->data() + 18, 248);
  return *bytes;
}

void BM_ElfCopyFloor(benchmark::State& state) {
  const std::vector<std::uint8_t> object = sample_object();
  if (object.empty()) return state.SkipWithError("ipu-elf/tests/data/arm_le.o not found");
  for (auto _ : state) {
    auto copy = std::make_unique<std::uint8_t[]>(object.size());
    std::memcpy(copy.get(), object.data(), object.size());
    benchmark::DoNotOptimize(copy.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * object.size()));
}
BENCHMARK(BM_ElfCopyFloor);

void BM_ElfReaderParse(benchmark::State& state) {
  const std::vector<std::uint8_t> object = sample_object();
  if (object.empty()) return state.SkipWithError("ipu-elf/tests/data/arm_le.o not found");
  for (auto _ : state) {
    auto reader = ipu_elf::ObjectReader::from_bytes(object);
    benchmark::DoNotOptimize(reader.has_value());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * object.size()));
}
BENCHMARK(BM_ElfReaderParse);

void BM_ElfInspectObject(benchmark::State& state) {
  const std::vector<std::uint8_t> object = sample_object();
  if (object.empty()) return state.SkipWithError("ipu-elf/tests/data/arm_le.o not found");
  for (auto _ : state) {
    auto summary = ipu_elf::inspect_object(object);
    benchmark::DoNotOptimize(summary.has_value());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * object.size()));
}
BENCHMARK(BM_ElfInspectObject);

// A source of the static runtime's order of size, and two tools that exist.
struct KeyInputs {
  std::filesystem::path source;
  ipu_elf::Toolchain toolchain;
  std::string stream;  // bytes of the same size as the key's stream
};

KeyInputs key_inputs() {
  const std::filesystem::path source =
      std::filesystem::temp_directory_path() / "breakcheck-bench-kernel.S";
  const std::string text(16 * 1024, 'x');
  (void)support::write_file(
      source, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ipu_elf::Toolchain toolchain{.popc = "/bin/sh", .pop_objdump = "/bin/cat", .target = "ipu21"};
  return {source, toolchain, std::string(text.size() + 100, 'y')};
}

void BM_CacheKeyFloor(benchmark::State& state) {
  const KeyInputs inputs = key_inputs();
  for (auto _ : state) {
    support::Sha256 digest;
    digest.update(inputs.stream);
    benchmark::DoNotOptimize(digest.digest());
  }
}
BENCHMARK(BM_CacheKeyFloor);

void BM_CacheKey(benchmark::State& state) {
  const KeyInputs inputs = key_inputs();
  for (auto _ : state) {
    auto artifact = inputs.toolchain.cached_artifact(inputs.source, {});
    benchmark::DoNotOptimize(artifact.has_value());
  }
}
BENCHMARK(BM_CacheKey);

void BM_KernelCacheHit(benchmark::State& state) {
  const char* build = std::getenv("IPU_BUILD_DIR");
  const auto toolchain = ipu_elf::Toolchain::from_sdk(
      std::filesystem::path(build != nullptr ? build : "build") / "sdk");
  const std::filesystem::path source = "device/static_runtime.S";
  const std::filesystem::path scratch =
      std::filesystem::temp_directory_path() / "breakcheck-bench-kernel-cache";
  const bool fallback = state.range(0) != 0;
  const char* variable = fallback ? "XDG_CACHE_HOME" : "IPU_KERNEL_CACHE";
  const char* saved_cache = std::getenv("IPU_KERNEL_CACHE");
  const std::string saved = saved_cache != nullptr ? saved_cache : "";
  if (fallback) ::unsetenv("IPU_KERNEL_CACHE");
  ::setenv(variable, scratch.c_str(), 1);
  auto entry = toolchain.cached_artifact(source, {});
  auto warm = entry ? toolchain.compile_entry(*entry, source, "static_runtime", {})
                    : std::expected<ipu_elf::CompiledKernel, ipu_elf::ElfError>(
                          std::unexpected(entry.error()));
  if (!warm) {
    state.SkipWithError(support::report(warm.error()).c_str());
  } else {
    for (auto _ : state) {
      auto hit = toolchain.compile_entry(*entry, source, "static_runtime", {});
      benchmark::DoNotOptimize(hit.has_value());
    }
  }
  ::unsetenv(variable);
  if (saved_cache != nullptr) ::setenv("IPU_KERNEL_CACHE", saved.c_str(), 1);
}
BENCHMARK(BM_KernelCacheHit)->Arg(0)->Arg(1);

}  // namespace
