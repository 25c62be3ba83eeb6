// The application load. Tile images go to the secondary bootloader 64 at a
// time through one pinned host buffer: the host fills the descriptor table
// and the frames, sets mark 1 and waits until the device side has taken the
// batch and written 0 back. The 0xFF sentinel and the final mark then start
// the application. The exchange buffers stay in the loading configuration
// throughout; the guard restores them on every way out, before the buffer is
// detached and unmapped.
//
// The buffer is zero when it is mapped. A batch rewrites all 64 descriptors
// and every byte of its frames, so before the next hand-over only the part
// of the previous batch's frames beyond the new batch's end needs clearing:
// the device sees exactly a zeroed buffer with the batch written into it,
// at the cost of the bytes actually written.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "ipu_driver/exchange_buffer.hpp"
#include "ipu_driver/host_buffer.hpp"
#include "ipu_driver/loader.hpp"
#include "ipu_driver/registers.hpp"
#include "ipu_driver/transport.hpp"
#include "support/bytes.hpp"
#include "support/checked.hpp"
#include "support/log.hpp"

namespace ipu_driver {

using namespace transport;

namespace {

constexpr std::chrono::seconds mark_timeout{10};

// Waits for the device side to write mark 0 back; any failure of the wait
// becomes a Timeout naming the phase, with the wait's full text after it.
std::expected<void, DriverError> await_ack(const Device& device, std::string_view phase) {
  auto waited = device.wait_mark(reg::hsp_mark, 0, mark_timeout);
  if (!waited) {
    return std::unexpected(
        DriverError::timeout(fmt::format("{}: {}", phase, waited.error().display())));
  }
  return {};
}

std::string describe_lowest(std::optional<std::uint32_t> lowest) {
  return lowest ? fmt::format("Some({})", *lowest) : std::string("None");
}

// Frames a tile's image straight from its segments, which is byte for byte
// framing the reconstructed image (zero wherever no segment has data, the
// later segment winning where data overlaps) without building it first: the
// frames are written with zero payloads, then each segment's data is copied
// into the payloads it spans.
void frame_segments(std::span<std::uint8_t> out, const ipu_package::TileImage& tile,
                    std::size_t frames) {
  frame_tile_into(out, tile.physical_tile, {}, frames);
  const std::size_t capacity = frames * frame_payload_bytes;
  for (const ipu_package::Segment& segment : tile.segments) {
    std::size_t at = segment.address - image_address;  // the image offset
    std::span<const std::uint8_t> data = segment.data;
    // The frames were sized to hold every segment; the bound only keeps a
    // segment that would not fit from writing past them.
    data = data.first(at < capacity ? std::min(data.size(), capacity - at) : 0);
    while (!data.empty()) {
      const std::size_t frame = at / frame_payload_bytes;
      const std::size_t within = at % frame_payload_bytes;
      const std::size_t n = std::min(data.size(), frame_payload_bytes - within);
      std::memcpy(out.data() + frame * frame_bytes + frame_payload_offset + within, data.data(),
                  n);
      data = data.subspan(n);
      at += n;
    }
  }
}

// Writes one batch into the buffer and returns the transport offset after
// its last tile.
std::expected<std::size_t, DriverError> fill_batch(const ipu_package::Application& application,
                                                   std::size_t first, std::span<std::uint8_t> buffer) {
  std::size_t transport_offset = descriptor_area_bytes;
  for (std::size_t j = 0; j < batch_tiles; ++j) {
    const ipu_package::TileImage& tile = application.tiles[first + j];
    std::optional<std::uint32_t> lowest;
    for (const ipu_package::Segment& segment : tile.segments) {
      if (!lowest || segment.address < *lowest) lowest = segment.address;
    }
    if (!lowest || *lowest != image_address) {
      return std::unexpected(DriverError::invalid(
          fmt::format("tile {} begins at {}, not secondary-loader address {:#x}",
                      tile.physical_tile, describe_lowest(lowest), image_address)));
    }
    // The image runs from the lowest segment address to the highest segment
    // end. Validation has ruled out ends beyond 32 bits and data longer than
    // its segment; should either appear, the reconstruction reports it.
    std::uint32_t image_end = image_address;
    for (const ipu_package::Segment& segment : tile.segments) {
      const auto end = support::checked_add(segment.address, segment.memory_size);
      if (!end || segment.data.size() > segment.memory_size) {
        auto image = application.tile_image(tile.physical_tile);
        if (!image) return std::unexpected(DriverError(std::move(image.error())));
      }
      if (end) image_end = std::max(image_end, *end);
    }
    if (support::log::enabled(support::log::Level::Trace)) {
      support::log::trace("reconstructing tile image",
                          {{"physical_tile", tile.physical_tile},
                           {"load_base", fmt::format("{:#x}", image_address)},
                           {"image_bytes", image_end - image_address}});
    }

    // Images shorter than the minimum are extended with zeros; the frames'
    // payloads start out zero, so the extension costs no copy.
    const std::size_t length = std::max<std::size_t>(image_end - image_address, min_image_bytes);
    const std::size_t frames = (length + frame_payload_bytes - 1) / frame_payload_bytes;
    if (frames > max_frames) {
      return std::unexpected(DriverError::invalid(fmt::format(
          "tile {} application image needs {} frames, but the secondary loader accepts at most "
          "{}; image ends beyond {:#x}",
          tile.physical_tile, frames, max_frames, image_limit)));
    }
    const std::size_t framed = frames * frame_bytes;
    if (framed > buffer.size() - transport_offset) {
      return std::unexpected(DriverError::invalid("tile batch exceeds transport"));
    }
    std::uint8_t* descriptor = buffer.data() + descriptor_bytes * j;
    support::store_le32(descriptor, static_cast<std::uint32_t>(transport_offset));
    support::store_le32(descriptor + 4, static_cast<std::uint32_t>(frames));
    frame_segments(buffer.subspan(transport_offset, framed), tile, frames);
    transport_offset += framed;
  }
  return transport_offset;
}

}  // namespace

std::expected<void, DriverError> Loader::load(const ipu_package::Application& application,
                                              std::uint32_t final_mark) const {
  if (auto valid = application.validate(); !valid) {
    return std::unexpected(DriverError(std::move(valid.error())));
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
  if (auto r = install_bootloader(tiles); !r) return r;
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
  std::size_t written_end = descriptor_area_bytes;  // frames of the previous batch end here
  for (std::uint32_t b = 0; b < batches; ++b) {
    const std::size_t first = std::size_t{b} * batch_tiles;
    auto transport_offset = fill_batch(application, first, bytes);
    if (!transport_offset) return std::unexpected(std::move(transport_offset.error()));
    if (*transport_offset < written_end) {
      std::memset(bytes.data() + *transport_offset, 0, written_end - *transport_offset);
    }
    written_end = *transport_offset;
    // The buffer must be complete before the mark hands it to the device.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    support::log::debug("submitting application tile batch",
                        {{"batch", b}, {"first_tile", first}, {"transport_bytes", written_end}});
    if (auto r = device.set_mark(1); !r) return r;
    if (auto r = await_ack(device, fmt::format("bootloader batch {}", b)); !r) return r;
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
