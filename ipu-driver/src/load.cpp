// The application load. Tile images go to the secondary bootloader 64 at a
// time through one pinned host buffer: the host fills the descriptor table
// and the frames, sets mark 1 and waits until the device side has taken the
// batch and written 0 back. The 0xFF sentinel and the final mark then start
// the application. The exchange buffers stay in the loading configuration
// throughout; the guard restores them on every way out, before the buffer is
// detached and unmapped.
//
// The buffer is zero when it is mapped. Beyond the descriptor table, which
// every batch rewrites whole, a batch leaves only its frames' header and
// tail words and its segments' data in it; clearing those of its bytes that
// the next batch does not set again gives the device a zeroed buffer with
// just that batch written into it, and the zeros of every payload (most of
// an image is the zeros that extend it to its minimum length) are never
// written.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ipu_driver/exchange_buffer.hpp"
#include "ipu_driver/host_buffer.hpp"
#include "ipu_driver/loader.hpp"
#include "ipu_driver/registers.hpp"
#include "ipu_driver/transport.hpp"
#include "support/bytes.hpp"
#include "support/log.hpp"

namespace ipu_driver {

using namespace transport;

namespace {

constexpr std::chrono::seconds mark_timeout{10};

// Waits for the device side to write mark 0 back; any failure of the wait
// becomes a Timeout naming the phase and wrapping the wait's error, except a
// stop signal, which is no fault of the device and passes on as it is. A
// batch's number follows the phase's name ("bootloader batch 3"); the name
// is made only when the wait fails.
std::expected<void, DriverError> await_ack(const Device& device, std::string_view phase,
                                           std::optional<std::uint32_t> batch = std::nullopt) {
  auto waited = device.wait_mark(reg::hsp_mark, 0, mark_timeout);
  if (!waited && waited.error().kind() == DriverError::Kind::Stopped) return waited;
  if (!waited) {
    const std::string name = batch ? fmt::format("{} {}", phase, *batch) : std::string(phase);
    return std::unexpected(DriverError::timeout(name, std::move(waited.error())));
  }
  return {};
}

std::string describe_lowest(std::optional<std::uint32_t> lowest) {
  return lowest ? fmt::format("Some({})", *lowest) : std::string("None");
}

// The bytes of the buffer that a batch sets besides the descriptor table.
// Frames a tile's image straight from its segments, which is byte for byte
// framing the reconstructed image (zero wherever no segment has data, the
// later segment winning where data overlaps) without building it first.
//
// A batch is first placed, tile by tile, then written. Tile j of a batch
// sets its frames' header and tail words and its segments' data; where the
// last batch's tile j had the same place, frame count and data runs, the
// new tile sets exactly the bytes the old one set, so they need no clearing.
// Every other old tile's bytes are cleared before anything of the new batch
// is written, since a new tile of another shape may reach into them.
class BatchBytes {
 public:
  explicit BatchBytes(std::span<std::uint8_t> buffer) : buffer_(buffer) {}

  // Begins placing the next batch; the last one's places are kept until
  // write() has cleared what of it the next one does not overwrite.
  void start() {
    std::swap(places_, last_places_);
    std::swap(runs_, last_runs_);
    places_.clear();
    runs_.clear();
  }

  // Places the batch's next tile: `frames` frames at `offset`; the caller
  // has checked that they fit there.
  void place(std::size_t offset, const ipu_package::TileImage& tile, std::size_t frames) {
    const std::size_t capacity = frames * frame_payload_bytes;
    const std::size_t first_run = runs_.size();
    for (const ipu_package::Segment& segment : tile.segments) {
      const std::size_t at = segment.address - image_address;  // the image offset
      // The frames were sized to hold every segment; the bound only keeps a
      // segment that would not fit from writing past them.
      const std::span<const std::uint8_t> data =
          std::span(segment.data)
              .first(at < capacity ? std::min(segment.data.size(), capacity - at) : 0);
      if (!data.empty()) runs_.push_back(Run{at, data});
    }
    places_.push_back(
        Place{offset, frames, tile.physical_tile.number(), first_run, runs_.size() - first_run});
  }

  // Turns the buffer outside the descriptor table from the last batch into
  // the placed one on a zero buffer.
  void write() {
    for (std::size_t j = 0; j < last_places_.size(); ++j) {
      if (j < places_.size() && same_bytes(last_places_[j], places_[j])) continue;
      clear(last_places_[j], last_runs_);
    }
    for (const Place& place : places_) frame(place);
  }

 private:
  struct Run {
    std::size_t at;  // the image offset of the data
    std::span<const std::uint8_t> data;
  };
  struct Place {
    std::size_t offset;
    std::size_t frames;
    std::uint32_t physical_tile;
    std::size_t first_run;
    std::size_t run_count;
  };

  // Whether `last`, a place of the last batch, and `next`, one of the next,
  // set the same bytes (their values may differ).
  bool same_bytes(const Place& last, const Place& next) const {
    if (last.offset != next.offset || last.frames != next.frames ||
        last.run_count != next.run_count) {
      return false;
    }
    for (std::size_t r = 0; r < next.run_count; ++r) {
      const Run& a = last_runs_[last.first_run + r];
      const Run& b = runs_[next.first_run + r];
      if (a.at != b.at || a.data.size() != b.data.size()) return false;
    }
    return true;
  }

  // Calls `piece(place, from, n)` for each part of `run` that lies in one
  // frame's payload of the image framed at `offset`: n bytes at buffer
  // offset `place` carry the run's bytes from `from` on.
  template <typename Piece>
  static void for_each_piece(std::size_t offset, const Run& run, Piece&& piece) {
    std::size_t at = run.at;
    for (std::size_t from = 0; from < run.data.size();) {
      const std::size_t within = at % frame_payload_bytes;
      const std::size_t n = std::min(run.data.size() - from, frame_payload_bytes - within);
      piece(offset + at / frame_payload_bytes * frame_bytes + frame_payload_offset + within, from,
            n);
      from += n;
      at += n;
    }
  }

  void clear(const Place& place, const std::vector<Run>& runs) {
    std::uint8_t* out = buffer_.data() + place.offset;
    for (std::size_t i = 0; i < place.frames; ++i) {
      std::uint8_t* frame = out + i * frame_bytes;
      std::memset(frame, 0, frame_payload_offset);
      std::memset(frame + frame_tail_offset, 0, frame_bytes - frame_tail_offset);
    }
    for (std::size_t r = place.first_run; r < place.first_run + place.run_count; ++r) {
      for_each_piece(place.offset, runs[r], [&](std::size_t at, std::size_t, std::size_t n) {
        std::memset(buffer_.data() + at, 0, n);
      });
    }
  }

  void frame(const Place& place) {
    // Locals, not the place's fields: the byte stores could alias those, so
    // the compiler would load them again after every byte.
    std::uint8_t* const out = buffer_.data() + place.offset;
    const std::size_t frames = place.frames;
    const std::uint32_t physical_tile = place.physical_tile;
    for (std::size_t i = 0; i < frames; ++i) {
      std::uint8_t* frame = out + i * frame_bytes;
      support::store_le32(frame + 0, static_cast<std::uint32_t>(i));
      support::store_le32(frame + 4, physical_tile);
      support::store_le32(frame + 8, i + 1 == frames ? frame_last_flag : 0);
      std::memset(frame + frame_tail_offset, frame_tail_byte, frame_bytes - frame_tail_offset);
    }
    for (std::size_t r = place.first_run; r < place.first_run + place.run_count; ++r) {
      const Run& run = runs_[r];
      for_each_piece(place.offset, run, [&](std::size_t at, std::size_t from, std::size_t n) {
        std::memcpy(buffer_.data() + at, run.data.data() + from, n);
      });
    }
  }

  std::span<std::uint8_t> buffer_;
  std::vector<Place> places_;  // the batch being placed, in batch order
  std::vector<Run> runs_;
  std::vector<Place> last_places_;  // the batch before it
  std::vector<Run> last_runs_;
};

// Writes one batch into the buffer and returns the transport offset after
// its last tile.
std::expected<std::size_t, DriverError> fill_batch(const ipu_package::Application& application,
                                                   std::size_t first,
                                                   std::span<std::uint8_t> buffer,
                                                   BatchBytes& written) {
  written.start();
  std::size_t transport_offset = descriptor_area_bytes;
  for (std::size_t j = 0; j < batch_tiles; ++j) {
    const ipu_package::TileImage& tile = application.tiles[first + j];
    // The image runs from the lowest segment address to the highest segment
    // end. Validation has ruled out data longer than its segment; the ends
    // are summed in 64 bits, so an end beyond 32 bits meets the frame limit
    // below instead of wrapping.
    std::optional<std::uint32_t> lowest;
    std::uint64_t image_end = image_address;
    for (const ipu_package::Segment& segment : tile.segments) {
      if (!lowest || segment.address < *lowest) lowest = segment.address;
      image_end = std::max(image_end, std::uint64_t{segment.address} + segment.memory_size);
    }
    if (!lowest || *lowest != image_address) {
      return std::unexpected(DriverError::invalid(
          fmt::format("tile {} begins at {}, not secondary-loader address {:#x}",
                      tile.physical_tile.number(), describe_lowest(lowest), image_address)));
    }
    if (support::log::enabled(support::log::Level::Trace)) {
      support::log::trace("reconstructing tile image",
                          {{"physical_tile", tile.physical_tile.number()},
                           {"load_base", fmt::format("{:#x}", image_address)},
                           {"image_bytes", image_end - image_address}});
    }

    // Images shorter than the minimum are extended with zeros; the frames'
    // payloads start out zero, so the extension costs no copy.
    const std::uint64_t length =
        std::max<std::uint64_t>(image_end - image_address, min_image_bytes);
    const std::uint64_t frames = (length + frame_payload_bytes - 1) / frame_payload_bytes;
    if (frames > max_frames) {
      return std::unexpected(DriverError::invalid(fmt::format(
          "tile {} application image needs {} frames, but the secondary loader accepts at most "
          "{}; image ends beyond {:#x}",
          tile.physical_tile.number(), frames, max_frames, image_limit)));
    }
    const std::size_t framed = frames * frame_bytes;
    if (framed > buffer.size() - transport_offset) {
      return std::unexpected(DriverError::invalid("tile batch exceeds transport"));
    }
    std::uint8_t* descriptor = buffer.data() + descriptor_bytes * j;
    support::store_le32(descriptor, static_cast<std::uint32_t>(transport_offset));
    support::store_le32(descriptor + 4, static_cast<std::uint32_t>(frames));
    written.place(transport_offset, tile, frames);
    transport_offset += framed;
  }
  written.write();
  return transport_offset;
}

}  // namespace

std::expected<void, DriverError> Loader::load(const ipu_package::Application& application,
                                              std::uint32_t final_mark,
                                              const StageHook& stage) const {
  if (auto valid = application.validate(); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  const std::size_t tile_count = application.tiles.size();
  support::log::info("loading application",
                     {{"tile_count", tile_count}, {"final_mark", final_mark}});
  if (tile_count == 0 || tile_count % batch_tiles != 0 || tile_count > max_tiles) {
    return std::unexpected(DriverError::invalid("tile count is not complete loader batches"));
  }
  const auto tiles = static_cast<std::uint32_t>(tile_count);
  const std::uint32_t batches = tiles / batch_tiles;

  const Device& device = *device_;
  if (stage) stage("bootloader");
  if (auto r = install_bootloader(tiles); !r) return r;
  if (stage) stage("load");
  if (auto r = device.write_config(reg::loader_setup, reg::loader_setup_value); !r) return r;

  // Declared in acquisition order, so they are released guard first, then
  // the attachment, then the buffer, on every path out of this function.
  auto buffer = HostBuffer::create(device.platform(), buffer_bytes);
  if (!buffer) return std::unexpected(std::move(buffer.error()));
  auto attachment = BufferAttachment::create(device, buffer_index, buffer->data(), buffer->size());
  if (!attachment) return std::unexpected(std::move(attachment.error()));
  auto guard = ExchangeBufferGuard::create(device);
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (auto r = guard->restore_primary(); !r) return r;

  const std::span<std::uint8_t> bytes = buffer->bytes_mut();
  BatchBytes written(bytes);
  for (std::uint32_t b = 0; b < batches; ++b) {
    const std::size_t first = std::size_t{b} * batch_tiles;
    auto transport_offset = fill_batch(application, first, bytes, written);
    if (!transport_offset) return std::unexpected(std::move(transport_offset.error()));
    // The buffer must be complete before the mark hands it to the device.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (support::log::enabled(support::log::Level::Debug)) {
      support::log::debug(
          "submitting application tile batch",
          {{"batch", b}, {"first_tile", first}, {"transport_bytes", *transport_offset}});
    }
    if (auto r = device.set_mark(1); !r) return r;
    if (auto r = await_ack(device, "bootloader batch", b); !r) return r;
  }

  std::memset(bytes.data(), sentinel_byte, bytes.size());
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (auto r = await_ack(device, "before execute sentinel"); !r) return r;
  if (auto r = device.set_mark(1); !r) return r;
  if (auto r = await_ack(device, "execute sentinel"); !r) return r;
  if (auto r = device.set_mark(final_mark != 0 ? final_mark : batches); !r) return r;
  if (auto r = await_ack(device, "application initial sync"); !r) return r;

  if (auto r = guard->restore_all(); !r) return r;
  support::log::info("application loaded and initial synchronization completed",
                     {{"tile_count", tile_count}});
  return {};
}

}  // namespace ipu_driver
