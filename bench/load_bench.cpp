// The host's side of an application load: framing every tile into the
// pinned transport buffer, the sentinel and the mark handshakes, on the
// simulated C600 with its frame copying off (the card then checks the
// descriptors and frame headers but does not copy payloads or run tiles).
// BM_LoadFloor writes exactly the bytes the load must write into a fresh
// pre-faulted buffer of the same size: the descriptor table and every framed
// image of each batch, and the 0xFF sentinel. The loader writes no payload
// zeros (the buffer already holds them), so with sparse images it can come
// out at or below this floor. BM_LoadRatio alternates the two. Run
//   breakcheck_bench --benchmark_filter=Load --benchmark_repetitions=9
//                    --benchmark_report_aggregates_only=true
// from the repository root after a build (the bootloader comes from
// build/sdk, or $IPU_BUILD_DIR/sdk); the summary at the end gives the ratios.

#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipu_driver/device.hpp"
#include "ipu_driver/ioctl.hpp"
#include "ipu_driver/loader.hpp"
#include "ipu_driver/transport.hpp"
#include "ipu_package/application.hpp"
#include "ipu_sim/simulated_c600.hpp"
#include "support/bytes.hpp"
#include "support/file.hpp"

namespace {

namespace transport = ipu_driver::transport;

std::vector<std::uint8_t> sdk_bootloader() {
  const char* build = std::getenv("IPU_BUILD_DIR");
  const std::filesystem::path path = std::filesystem::path(build != nullptr ? build : "build") /
                                     "sdk/bin/ipu/tile_bootloader_cc_dbg_ipu21.elf";
  auto bytes = support::read_file(path, support::input_limit);
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

// 1472 tiles whose images span `image_bytes` from 0x4C010: a code segment at
// the start, a data segment at the end, zeros between.
ipu_package::Application application(std::size_t image_bytes) {
  ipu_package::Application app;
  for (std::uint32_t t = 0; t < 1472; ++t) {
    ipu_package::TileImage tile;
    tile.physical_tile = t;
    tile.entry_point = 0x4C010;
    ipu_package::Segment code{0x4C010, 4096, std::vector<std::uint8_t>(4096, 0x45), 5};
    support::store_le32(code.data.data(), 0x44000000);
    tile.segments.push_back(std::move(code));
    if (image_bytes > 8192) {
      const auto end = static_cast<std::uint32_t>(0x4C010 + image_bytes);
      tile.segments.push_back({end - 4096, 4096, std::vector<std::uint8_t>(4096, 0x33), 3});
    }
    app.tiles.push_back(std::move(tile));
  }
  return app;
}

std::size_t framed_bytes(std::size_t image_bytes) {
  const std::size_t length = std::max(image_bytes, transport::min_image_bytes);
  return (length + transport::frame_payload_bytes - 1) / transport::frame_payload_bytes *
         transport::frame_bytes;
}

// One load on a fresh card; the card and the loader are made before and
// dropped after the timed part, which `timed` receives.
template <typename Timed>
std::optional<std::string> load_once(const ipu_package::Application& app,
                                     const std::vector<std::uint8_t>& bootloader, Timed&& timed) {
  auto card = std::make_unique<ipu_sim::SimulatedC600>();
  card->set_copy_frames(false);
  auto device = ipu_driver::Device::open(*card, ipu_sim::device_path);
  if (!device) return device.error().display();
  // The card loads nothing before the ICU reset and with the host-sync
  // registers as the last session left them.
  if (auto r = device->initialize(); !r) return r.error().display();
  if (auto r = device->clear_host_sync_marks(); !r) return r.error().display();
  auto loader = ipu_driver::Loader::create(*device, bootloader);
  if (!loader) return loader.error().display();
  std::optional<std::string> failure;
  timed([&] {
    auto loaded = loader->load(app, 0);
    if (!loaded) failure = loaded.error().display();
  });
  return failure;
}

void BM_Load1472Tiles(benchmark::State& state) {
  const auto image_bytes = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> bootloader = sdk_bootloader();
  if (bootloader.empty()) {
    state.SkipWithError("no bootloader: build the SDK stand-in first");
    return;
  }
  const ipu_package::Application app = application(image_bytes);
  for (auto _ : state) {
    state.PauseTiming();
    const auto failure = load_once(app, bootloader, [&](auto&& load) {
      state.ResumeTiming();
      load();
      state.PauseTiming();
    });
    state.ResumeTiming();
    if (failure) {
      state.SkipWithError(failure->c_str());
      return;
    }
  }
  state.counters["framed_MB"] = static_cast<double>(1472 * framed_bytes(image_bytes)) / 1e6;
}
BENCHMARK(BM_Load1472Tiles)->Arg(100)->Arg(64 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

// One pass of the floor; false when the buffer cannot be mapped.
bool write_floor(const std::vector<std::uint8_t>& source, std::size_t framed) {
  // Pre-faulted by the mapping itself, which also hands over zero pages:
  // the zeros of the descriptor area and of the unused tail cost nothing
  // more.
  void* mapping = ::mmap(nullptr, transport::buffer_bytes, PROT_READ | PROT_WRITE,
                         ipu_driver::host_buffer_map_flags, -1, 0);
  if (mapping == MAP_FAILED) return false;
  auto* buffer = static_cast<std::uint8_t*>(mapping);
  for (std::size_t batch = 0; batch < 1472 / transport::batch_tiles; ++batch) {
    for (std::size_t j = 0; j < transport::batch_tiles; ++j) {
      const std::size_t offset = transport::descriptor_area_bytes + j * framed;
      support::store_le32(buffer + transport::descriptor_bytes * j,
                          static_cast<std::uint32_t>(offset));
      support::store_le32(buffer + transport::descriptor_bytes * j + 4,
                          static_cast<std::uint32_t>(framed / transport::frame_bytes));
    }
    std::memcpy(buffer + transport::descriptor_area_bytes, source.data(), source.size());
    benchmark::ClobberMemory();
  }
  std::memset(buffer, transport::sentinel_byte, transport::buffer_bytes);
  benchmark::ClobberMemory();
  ::munmap(mapping, transport::buffer_bytes);
  return true;
}

void BM_LoadFloor(benchmark::State& state) {
  const std::size_t framed = framed_bytes(static_cast<std::size_t>(state.range(0)));
  const std::vector<std::uint8_t> source(framed * transport::batch_tiles, 0x5A);
  for (auto _ : state) {
    if (!write_floor(source, framed)) {
      state.SkipWithError("cannot map the transport buffer");
      return;
    }
  }
}
BENCHMARK(BM_LoadFloor)->Arg(100)->Arg(64 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

// The load and its floor alternated, one of each per iteration, so that a
// change in the machine's load reaches both alike: `load_ms` and `floor_ms`
// are the medians over the iterations, `ratio` the median of the
// iterations' ratios.
void BM_LoadRatio(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  const auto image_bytes = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> bootloader = sdk_bootloader();
  if (bootloader.empty()) {
    state.SkipWithError("no bootloader: build the SDK stand-in first");
    return;
  }
  const ipu_package::Application app = application(image_bytes);
  const std::size_t framed = framed_bytes(image_bytes);
  const std::vector<std::uint8_t> source(framed * transport::batch_tiles, 0x5A);
  std::vector<double> loads;
  std::vector<double> floors;
  std::vector<double> ratios;
  for (auto _ : state) {
    clock::duration load_time{};
    const auto failure = load_once(app, bootloader, [&](auto&& load) {
      const auto start = clock::now();
      load();
      load_time = clock::now() - start;
    });
    if (failure) {
      state.SkipWithError(failure->c_str());
      return;
    }
    const auto start = clock::now();
    if (!write_floor(source, framed)) {
      state.SkipWithError("cannot map the transport buffer");
      return;
    }
    const clock::duration floor_time = clock::now() - start;
    loads.push_back(std::chrono::duration<double, std::milli>(load_time).count());
    floors.push_back(std::chrono::duration<double, std::milli>(floor_time).count());
    ratios.push_back(loads.back() / floors.back());
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["load_ms"] = median(loads);
  state.counters["floor_ms"] = median(floors);
  state.counters["ratio"] = median(ratios);
}
BENCHMARK(BM_LoadRatio)->Arg(100)->Arg(64 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
