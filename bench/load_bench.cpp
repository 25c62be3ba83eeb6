// The host's side of an application load: framing every tile into the
// pinned transport buffer, the sentinel and the mark handshakes, on the
// simulated C600 with its frame copying off (the card then checks the
// descriptors and frame headers but does not copy payloads or run tiles).
// BM_LoadFloor writes exactly the bytes the load must write into a fresh
// pre-faulted buffer of the same size: the descriptor table and every framed
// image of each batch, and the 0xFF sentinel. Compare the medians of
//   breakcheck_bench --benchmark_filter=Load --benchmark_repetitions=9
//                    --benchmark_report_aggregates_only=true
// run from the repository root after a build (the bootloader comes from
// build/sdk, or $IPU_BUILD_DIR/sdk).

#include <benchmark/benchmark.h>
#include <sys/mman.h>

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
  auto bytes = support::read_file(path);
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
    auto card = std::make_unique<ipu_sim::SimulatedC600>();
    card->set_copy_frames(false);
    std::optional<ipu_driver::Device> device;
    device.emplace(std::move(ipu_driver::Device::open(*card, ipu_sim::device_path).value()));
    std::optional<ipu_driver::Loader> loader;
    loader.emplace(std::move(ipu_driver::Loader::create(*device, bootloader).value()));
    state.ResumeTiming();
    auto loaded = loader->load(app, 0);
    if (!loaded) {
      state.SkipWithError(loaded.error().display().c_str());
      return;
    }
    state.PauseTiming();
    loader.reset();
    device.reset();
    card.reset();
    state.ResumeTiming();
  }
  state.counters["framed_MB"] = static_cast<double>(1472 * framed_bytes(image_bytes)) / 1e6;
}
BENCHMARK(BM_Load1472Tiles)->Arg(100)->Arg(64 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadFloor(benchmark::State& state) {
  const auto image_bytes = static_cast<std::size_t>(state.range(0));
  const std::size_t framed = framed_bytes(image_bytes);
  const std::vector<std::uint8_t> source(framed * transport::batch_tiles, 0x5A);
  for (auto _ : state) {
    // Pre-faulted by the mapping itself, which also hands over zero pages:
    // the zeros of the descriptor area and of the unused tail cost nothing
    // more.
    void* mapping = ::mmap(nullptr, transport::buffer_bytes, PROT_READ | PROT_WRITE,
                           ipu_driver::host_buffer_map_flags, -1, 0);
    if (mapping == MAP_FAILED) {
      state.SkipWithError("cannot map the transport buffer");
      return;
    }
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
  }
}
BENCHMARK(BM_LoadFloor)->Arg(100)->Arg(64 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
