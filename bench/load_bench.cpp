// The host's side of an application load: framing every tile into the
// pinned transport buffer, the sentinel and the mark handshakes, on the
// simulated C600 with its frame copying off (the card then checks the
// descriptors and frame headers but does not copy payloads or run tiles).
// BM_LoadFloor writes only the bytes the protocol makes non-zero into a
// buffer mapped as the host buffer is (transparent huge pages where the
// kernel offers them): the descriptor table, every frame's header and tail
// and the images' data in each batch (read from the same application the
// load reads), and the 0xFF sentinel. BM_LoadRatio
// alternates the two. Run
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
#include "ipu_driver/host_buffer.hpp"
#include "ipu_driver/platform.hpp"
#include "ipu_driver/ioctl.hpp"
#include "ipu_driver/loader.hpp"
#include "ipu_driver/transport.hpp"
#include "ipu_package/application.hpp"
#include "bench_support.hpp"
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
    tile.physical_tile = ipu_package::PhysicalTile{t};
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
                                     const std::vector<std::uint8_t>& bootloader, Timed&& timed,
                                     bool card_copies = false) {
  auto card = std::make_unique<ipu_sim::SimulatedC600>();
  card->set_copy_frames(card_copies);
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

// What every load benchmark loads: the application of 1472 tiles with
// images of the given size, and the SDK's bootloader; nothing, with the
// benchmark skipped, when the bootloader has not been built.
struct LoadSubject {
  ipu_package::Application app;
  std::vector<std::uint8_t> bootloader;
};

std::optional<LoadSubject> load_subject(benchmark::State& state, std::size_t image_bytes) {
  std::vector<std::uint8_t> bootloader = sdk_bootloader();
  if (bootloader.empty()) {
    state.SkipWithError("no bootloader: build the SDK stand-in first");
    return std::nullopt;
  }
  return LoadSubject{application(image_bytes), std::move(bootloader)};
}

void BM_Load1472Tiles(benchmark::State& state) {
  const auto image_bytes = static_cast<std::size_t>(state.range(0));
  const auto subject = load_subject(state, image_bytes);
  if (!subject) return;
  const auto& [app, bootloader] = *subject;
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

// Copies `data` into the payloads of the frames at `frames` as if it stood at
// `image_offset` of the image.
void write_payload(std::uint8_t* frames, std::size_t image_offset, const std::uint8_t* data,
                   std::size_t length) {
  while (length > 0) {
    const std::size_t frame = image_offset / transport::frame_payload_bytes;
    const std::size_t within = image_offset % transport::frame_payload_bytes;
    const std::size_t here = std::min(length, transport::frame_payload_bytes - within);
    std::memcpy(frames + frame * transport::frame_bytes + transport::frame_payload_offset + within,
                data, here);
    data += here;
    image_offset += here;
    length -= here;
  }
}

// One pass of the floor for `app` (made by application(image_bytes)); false
// when the buffer cannot be mapped. The buffer is mapped as the host buffer
// is (huge pages where the kernel offers them), and only what the protocol
// makes non-zero is written: the descriptors, every frame's header and tail,
// the images' segment data, and the sentinel. The data is read from each
// tile's own segments, as any loader must read it, not from one buffer that
// stays in the cache. Every batch has the same shape, so none leaves
// anything to clear.
bool write_floor(const ipu_package::Application& app, std::size_t image_bytes) {
  const std::size_t framed = framed_bytes(image_bytes);
  const std::size_t frames = framed / transport::frame_bytes;
  auto buffer =
      ipu_driver::HostBuffer::create(ipu_driver::linux_platform(), transport::buffer_bytes);
  if (!buffer) return false;
  std::uint8_t* bytes = buffer->data();
  for (std::size_t batch = 0; batch < 1472 / transport::batch_tiles; ++batch) {
    for (std::size_t j = 0; j < transport::batch_tiles; ++j) {
      const std::size_t offset = transport::descriptor_area_bytes + j * framed;
      support::store_le32(bytes + transport::descriptor_bytes * j,
                          static_cast<std::uint32_t>(offset));
      support::store_le32(bytes + transport::descriptor_bytes * j + 4,
                          static_cast<std::uint32_t>(frames));
      std::uint8_t* image = bytes + offset;
      for (std::size_t f = 0; f < frames; ++f) {
        std::uint8_t* frame = image + f * transport::frame_bytes;
        support::store_le32(frame, static_cast<std::uint32_t>(f));
        support::store_le32(frame + 4,
                            static_cast<std::uint32_t>(batch * transport::batch_tiles + j));
        if (f + 1 == frames) support::store_le32(frame + 8, transport::frame_last_flag);
        std::memset(frame + transport::frame_tail_offset, transport::frame_tail_byte,
                    transport::frame_bytes - transport::frame_tail_offset);
      }
      for (const ipu_package::Segment& segment :
           app.tiles[batch * transport::batch_tiles + j].segments) {
        write_payload(image, segment.address - transport::image_address, segment.data.data(),
                      segment.data.size());
      }
    }
    benchmark::ClobberMemory();
  }
  std::memset(bytes, transport::sentinel_byte, transport::buffer_bytes);
  benchmark::ClobberMemory();
  return true;
}

void BM_LoadFloor(benchmark::State& state) {
  const auto image_bytes = static_cast<std::size_t>(state.range(0));
  const ipu_package::Application app = application(image_bytes);
  for (auto _ : state) {
    if (!write_floor(app, image_bytes)) {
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
  const auto subject = load_subject(state, image_bytes);
  if (!subject) return;
  const auto& [app, bootloader] = *subject;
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
    if (!write_floor(app, image_bytes)) {
      state.SkipWithError("cannot map the transport buffer");
      return;
    }
    const clock::duration floor_time = clock::now() - start;
    loads.push_back(bench::milliseconds(load_time));
    floors.push_back(bench::milliseconds(floor_time));
    ratios.push_back(loads.back() / floors.back());
  }
  state.counters["load_ms"] = bench::median(loads);
  state.counters["floor_ms"] = bench::median(floors);
  state.counters["ratio"] = bench::median(ratios);
}
BENCHMARK(BM_LoadRatio)->Arg(100)->Arg(64 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

// The card's own cost, apart from the host's: the same load with the card
// copying every frame into tile memory (the device's side of the protocol)
// and without, alternated; `card_ms` is the median of the differences,
// `host_ms` the median of the loads without copying.
void BM_LoadCardCost(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  const auto image_bytes = static_cast<std::size_t>(state.range(0));
  const auto subject = load_subject(state, image_bytes);
  if (!subject) return;
  const auto& [app, bootloader] = *subject;
  std::vector<double> hosts;
  std::vector<double> cards;
  for (auto _ : state) {
    double times[2] = {0, 0};
    for (const bool copies : {false, true}) {
      const auto failure = load_once(
          app, bootloader,
          [&](auto&& load) {
            const auto start = clock::now();
            load();
            times[copies ? 1 : 0] = bench::milliseconds(clock::now() - start);
          },
          copies);
      if (failure) {
        state.SkipWithError(failure->c_str());
        return;
      }
    }
    hosts.push_back(times[0]);
    cards.push_back(times[1] - times[0]);
  }
  state.counters["host_ms"] = bench::median(hosts);
  state.counters["card_ms"] = bench::median(cards);
}
BENCHMARK(BM_LoadCardCost)->Arg(100)->Arg(64 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
