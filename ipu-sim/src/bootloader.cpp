// The secondary bootloader's side of the load. It takes each mark the host
// writes to 0x302C and does its phase's work when the device answers:
//
//   phase      mark  the bootloader then
//   batches    1     reads the 64 descriptors and their frames from host
//                    buffer 0 and copies each image to 0x4C010 of its tile
//   sentinel   1     finds the whole buffer 0xFF: the execute sentinel
//   final      any   starts every loaded tile at 0x4C010 and answers once
//                    each has trapped, halted or used its budget
//
// A broken rule leaves the mark unanswered, and the bootloader answers
// nothing more after it: the host sees its wait time out.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bootloader.hpp"
#include "ipu_sim/hardware.hpp"
#include "support/bytes.hpp"

namespace ipu_sim {

using Kind = Transaction::Kind;

namespace {

// One described image of a batch: the tile its first frame names, where its
// frames begin and how many there are.
struct BatchImage {
  std::uint32_t tile = 0;
  std::size_t offset = 0;
  std::uint32_t frames = 0;
};

bool all_tail_bytes(const std::uint8_t* tail) {
  std::uint64_t w[2];
  std::memcpy(w, tail, sizeof w);
  return (w[0] & w[1]) == ~std::uint64_t{0};
}
static_assert(hw::transport::frame_bytes - hw::transport::frame_tail_offset == 16 &&
              hw::transport::frame_tail_byte == 0xFF);

// The first rule that the frames of descriptor j break, in frame order.
std::optional<std::string> check_frames(const std::uint8_t* bytes, std::size_t j,
                                        const BatchImage& image) {
  const std::uint8_t* first = bytes + image.offset;
  const std::uint32_t tile = image.tile;
  const std::uint32_t frames = image.frames;
  for (std::uint32_t i = 0; i < frames; ++i) {
    const std::uint8_t* f = first + std::size_t{i} * hw::transport::frame_bytes;
    const std::uint32_t index = support::load_le32(f);
    const std::uint32_t frame_tile = support::load_le32(f + 4);
    const std::uint32_t flags = support::load_le32(f + 8);
    const std::uint32_t reserved = support::load_le32(f + 12);
    const std::uint32_t want_flags = i + 1 == frames ? hw::transport::frame_last : 0;
    if (index != i) {
      return fmt::format("descriptor {} frame {} carries frame index {}", j, i, index);
    }
    if (frame_tile != tile) {
      return fmt::format("descriptor {} frame {} names tile {}, its first frame tile {}", j, i,
                         frame_tile, tile);
    }
    if (flags != want_flags) {
      return fmt::format("descriptor {} frame {} of {} has flags {:#x}, not {:#x}", j, i, frames,
                         flags, want_flags);
    }
    if (reserved != 0) {
      return fmt::format("descriptor {} frame {} has {:#x} in its reserved word", j, i, reserved);
    }
    if (!all_tail_bytes(f + hw::transport::frame_tail_offset)) {
      return fmt::format("descriptor {} frame {} does not end in sixteen 0xff bytes", j, i);
    }
  }
  return std::nullopt;
}

}  // namespace

bool BootloaderSide::take_mark(std::uint32_t mark) {
  switch (phase_) {
    case Phase::Absent:
      card_.diagnose(fmt::format("mark {} written, but no tile runs the bootloader", mark));
      return false;
    case Phase::Broken:
      card_.diagnose(
          fmt::format("mark {} not answered: the bootloader stopped after a broken rule", mark));
      return false;
    case Phase::Running:
      card_.diagnose(fmt::format("mark {} written after the application started", mark));
      return false;
    case Phase::Batches:
      if (mark != 1) break;
      // From here until its answer the device holds the batch: the host
      // must leave the buffer alone.
      batch_at_mark_.take(batch_bytes());
      return true;
    case Phase::Sentinel:
      if (mark != 1) break;
      return true;
    case Phase::FinalMark: return true;
  }
  card_.diagnose(fmt::format("mark {} written while the bootloader waits for mark 1", mark));
  phase_ = Phase::Broken;
  return false;
}

bool BootloaderSide::withheld(LoadPhase phase, std::uint32_t held) {
  const std::optional<MissingAck>& missing = card_.faults.missing_ack;
  if (!missing || missing->phase != phase) return false;
  if (phase == LoadPhase::Batch && missing->batch != next_batch_ - 1) return false;
  card_.note(Kind::Mark, hw::hsp_mark, held, 0, "acknowledgement withheld (fault)");
  card_.fired();
  return true;
}

BootloaderSide::Answer BootloaderSide::answer(std::uint32_t held) {
  const std::optional<MissingAck>& missing = card_.faults.missing_ack;
  switch (phase_) {
    case Phase::Batches:
      if (!take_batch()) {
        phase_ = Phase::Broken;
        return Answer::None;
      }
      if (withheld(LoadPhase::Batch, held)) return Answer::None;
      if (phase_ == Phase::Sentinel && missing && missing->phase == LoadPhase::BeforeSentinel) {
        card_.fired();
        return Answer::ZeroThenMark;
      }
      return Answer::Zero;
    case Phase::Sentinel:
      if (!take_sentinel()) {
        phase_ = Phase::Broken;
        return Answer::None;
      }
      return withheld(LoadPhase::Sentinel, held) ? Answer::None : Answer::Zero;
    case Phase::FinalMark:
      if (!take_final_mark(held)) {
        phase_ = Phase::Broken;
        return Answer::None;
      }
      return withheld(LoadPhase::InitialSync, held) ? Answer::None : Answer::Zero;
    case Phase::Absent:
    case Phase::Running:
    case Phase::Broken: break;
  }
  return Answer::None;
}

std::span<const std::uint8_t> BootloaderSide::batch_bytes() const {
  const AttachedBuffer* buffer = driver_.transport();
  if (buffer == nullptr) return {};
  const std::size_t size = buffer->size;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer->address);
  std::size_t end = std::min(size, hw::transport::descriptor_area);
  // Without copying, the card keeps only the descriptor area, so that
  // measuring the host's side does not measure a copy of every batch.
  if (card_.copy_frames && size >= hw::transport::descriptor_area) {
    for (std::uint32_t j = 0; j < hw::transport::batch_tiles; ++j) {
      const std::size_t offset = support::load_le32(bytes + hw::transport::descriptor_bytes * j);
      const std::size_t frames =
          support::load_le32(bytes + hw::transport::descriptor_bytes * j + 4);
      if (frames == 0 || frames > hw::transport::max_frames || offset > size ||
          frames * hw::transport::frame_bytes > size - offset) {
        continue;
      }
      end = std::max(end, offset + frames * hw::transport::frame_bytes);
    }
  }
  return std::span(bytes, end);
}

bool BootloaderSide::take_batch() {
  const std::uint32_t batch = next_batch_;
  auto refuse = [&](std::string why) {
    card_.diagnose(fmt::format("batch {}: {}", batch, why));
    return false;
  };
  const AttachedBuffer* buffer = driver_.transport();
  if (buffer == nullptr) return refuse("no host buffer is attached as index 0");
  if (space_.word(hw::loader_setup) != hw::loader_setup_value) {
    return refuse(fmt::format("register {:#x} holds {:#x}, not {:#x}", hw::loader_setup,
                              space_.word(hw::loader_setup), hw::loader_setup_value));
  }
  if (!exchange_.loading_configuration_ok())
    return refuse("exchange buffers not in the loading configuration");
  const std::size_t size = buffer->size;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer->address);
  const std::span<const std::uint8_t> now(bytes, size);
  BatchSnapshot& held = batch_at_mark_;

  // The descriptors, in order, up to the first one the bootloader refuses;
  // reading them changes nothing, so it may come before the checks that
  // are reported first.
  std::vector<BatchImage> images;
  images.reserve(hw::transport::batch_tiles);
  std::optional<std::string> descriptor_refusal;
  std::size_t expected = hw::transport::descriptor_area;
  if (size >= hw::transport::descriptor_area) {
    for (std::uint32_t j = 0; j < hw::transport::batch_tiles; ++j) {
      const std::uint32_t offset = support::load_le32(bytes + hw::transport::descriptor_bytes * j);
      const std::uint32_t frames =
          support::load_le32(bytes + hw::transport::descriptor_bytes * j + 4);
      if (frames == 0 || frames > hw::transport::max_frames) {
        descriptor_refusal =
            fmt::format("descriptor {} gives {} frames, the bootloader takes 1 to {}", j, frames,
                        hw::transport::max_frames);
        break;
      }
      if (offset != expected) {
        descriptor_refusal = fmt::format(
            "descriptor {} points at byte {}, the image should follow at {}", j, offset, expected);
        break;
      }
      const std::size_t length = std::size_t{frames} * hw::transport::frame_bytes;
      if (offset > size || length > size - offset) {
        descriptor_refusal =
            fmt::format("descriptor {} reaches beyond the {}-byte host buffer", j, size);
        break;
      }
      images.push_back(BatchImage{support::load_le32(bytes + offset + 4), offset, frames});
      expected = offset + length;
    }
  }

  // What the host changed since it handed the batch over reaches the tiles
  // as it is now: the load is corrupt, and the card says so.
  const std::optional<BatchSnapshot::Change> change = held.first_change(now);
  if (change) {
    card_.diagnose(
        fmt::format("batch {}: byte {} of the host buffer changed from {:#x} to {:#x} while "
                    "the device held the batch",
                    batch, change->offset, change->was, change->now));
  }
  // From here the snapshot must hold the batch as it is now: it tells the
  // copy below which payloads are zero.
  if (change || held.size() != batch_bytes().size()) held.take(batch_bytes());
  if (size < hw::transport::descriptor_area) {
    return refuse(fmt::format("the {}-byte host buffer has no room for the descriptors", size));
  }
  const std::size_t table_end = hw::transport::batch_tiles * hw::transport::descriptor_bytes;
  if (std::any_of(bytes + table_end, bytes + hw::transport::descriptor_area,
                  [](std::uint8_t v) { return v != 0; })) {
    return refuse(fmt::format("bytes {} to {} of the descriptor area are not zero", table_end,
                              hw::transport::descriptor_area));
  }

  // Each tile's checks in descriptor order: its descriptor, its frames, then
  // the tile it names.
  for (std::uint32_t j = 0; j < hw::transport::batch_tiles; ++j) {
    if (j == images.size()) return refuse(*descriptor_refusal);
    if (auto frames_refused = check_frames(bytes, j, images[j])) return refuse(*frames_refused);
    const std::uint32_t tile = images[j].tile;
    if (tile >= tile_count) {
      return refuse(
          fmt::format("descriptor {} names tile {}; the card has {} tiles", j, tile, tile_count));
    }
    if (tile >= tiles_placed_) {
      // That tile has no bootloader to take its frames.
      return refuse(fmt::format("descriptor {} names tile {}, which runs no bootloader", j, tile));
    }
    const bool twice =
        loaded_[tile] || std::any_of(images.begin(), images.begin() + j,
                                     [&](const BatchImage& im) { return im.tile == tile; });
    if (twice) return refuse(fmt::format("descriptor {} loads tile {} a second time", j, tile));
    // The bootloader hands the batch's j-th tile to the tile it names and
    // walks the tiles upwards through the whole load.
    if (last_tile_ && tile < *last_tile_) {
      return refuse(fmt::format("descriptor {} names tile {} after tile {}: the bootloader takes "
                                "tiles in ascending order",
                                j, tile, *last_tile_));
    }
    last_tile_ = tile;
  }

  // A freshly booted tile holds zeros beyond its bootloader, so a zero
  // payload there changes nothing and is not copied (most of an image is
  // the zeros that extend it to its minimum length).
  if (card_.copy_frames) {
    const std::uint32_t bootloader_end =
        hw::transport::bootloader_address + record_.bootloader_bytes;
    for (const BatchImage& im : images) {
      for (std::uint32_t i = 0; i < im.frames; ++i) {
        const std::size_t at = im.offset + std::size_t{i} * hw::transport::frame_bytes +
                               hw::transport::frame_payload_offset;
        const std::uint32_t address = hw::transport::image_address +
                                      static_cast<std::uint32_t>(i * hw::transport::frame_payload);
        if (address >= bootloader_end && held.zero(at, hw::transport::frame_payload)) continue;
        tiles_.load(im.tile, address, std::span(bytes + at, hw::transport::frame_payload));
      }
    }
  }
  for (const BatchImage& im : images) {
    tiles_.set_image_end(im.tile,
                         hw::transport::image_address +
                             static_cast<std::uint32_t>(im.frames * hw::transport::frame_payload));
    loaded_[im.tile] = true;
    ++record_.tiles_loaded;
  }
  ++next_batch_;
  ++record_.batches;
  card_.note(Kind::Mark, hw::hsp_mark, 1, 0,
             fmt::format("batch {}: {} tiles, {} bytes", batch, images.size(), expected));
  const std::uint32_t batches =
      (tiles_placed_ + hw::transport::batch_tiles - 1) / hw::transport::batch_tiles;
  if (next_batch_ >= batches) phase_ = Phase::Sentinel;
  return true;
}

bool BootloaderSide::take_sentinel() {
  auto refuse = [&](std::string why) {
    card_.diagnose(fmt::format("execute sentinel: {}", why));
    return false;
  };
  const AttachedBuffer* buffer = driver_.transport();
  if (buffer == nullptr) return refuse("no host buffer is attached as index 0");
  if (!exchange_.loading_configuration_ok())
    return refuse("exchange buffers not in the loading configuration");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer->address);
  // Without copying, the card looks at the descriptor area only, so that
  // measuring the host's side does not measure a scan of the buffer.
  const std::size_t checked =
      card_.copy_frames ? buffer->size
                        : std::min<std::size_t>(buffer->size, hw::transport::descriptor_area);
  // The buffer is 42 MB: compared a block at a time by the C library's
  // memcmp, the fastest reader the machine offers, and byte by byte only
  // within the first block that differs.
  static const std::vector<std::uint8_t> sentinel(std::size_t{64} * 1024,
                                                  hw::transport::sentinel_byte);
  for (std::size_t at = 0; at < checked; at += sentinel.size()) {
    const std::size_t n = std::min(sentinel.size(), checked - at);
    if (std::memcmp(bytes + at, sentinel.data(), n) == 0) continue;
    const auto* first = std::find_if(bytes + at, bytes + at + n, [](std::uint8_t v) {
      return v != hw::transport::sentinel_byte;
    });
    const auto bad = static_cast<std::size_t>(first - bytes);
    return refuse(fmt::format("byte {} of the host buffer is {:#x}, not 0xff", bad, bytes[bad]));
  }
  phase_ = Phase::FinalMark;
  record_.sentinel_seen = true;
  card_.note(Kind::Mark, hw::hsp_mark, 1, 0, "execute sentinel");
  return true;
}

bool BootloaderSide::take_final_mark(std::uint32_t mark) {
  // The application's initial synchronisation runs through the exchange
  // buffers in their loading configuration, over the captured
  // configuration; either changed before the device answered, and the
  // synchronisation never completes.
  if (!exchange_.loading_configuration_ok()) {
    card_.diagnose(fmt::format("final mark {}: the exchange buffers left the loading configuration "
                               "before the application's initial synchronisation",
                               mark));
    return false;
  }
  if (configuration_.disturbed()) {
    card_.diagnose(fmt::format("final mark {}: a register outside the load protocol changed during "
                               "the load",
                               mark));
    return false;
  }
  record_.final_mark = mark;
  phase_ = Phase::Running;
  std::vector<std::uint32_t> loaded;
  for (std::uint32_t t = 0; t < tile_count; ++t) {
    if (loaded_[t]) loaded.push_back(t);
  }
  if (card_.copy_frames) {
    tiles_.start(loaded, hw::transport::image_address, card_.latencies.tile_budget, card_.faults);
  }
  record_.tiles_started += static_cast<std::uint32_t>(loaded.size());
  card_.note(Kind::Mark, hw::hsp_mark, mark, 0,
             fmt::format("final mark: {} tiles started", record_.tiles_started));
  return true;
}

void BootloaderSide::place(std::uint32_t count, std::span<const std::uint8_t> bootloader) {
  phase_ = Phase::Batches;
  tiles_placed_ = count;
  next_batch_ = 0;
  loaded_.assign(tile_count, false);
  last_tile_.reset();
  record_ = LoadRecord{};
  record_.bootloader_tiles = count;
  exchange_.new_load();
  record_.bootloader_bytes = static_cast<std::uint32_t>(bootloader.size());
  // The bootloader starts by waiting for the host's first mark: a value
  // already in a host-sync register is one the host never gave, and the
  // handshake is lost from the start.
  for (const std::uint32_t hsp : {hw::hsp_mark, hw::hsp_control}) {
    if ((space_.word(hsp) & hw::hsp_mark_bits) != 0) {
      card_.diagnose(fmt::format("the bootloader started with {:#x} left in host-sync register "
                                 "{:#x}: the host never cleared it",
                                 space_.word(hsp) & hw::hsp_mark_bits, hsp));
      phase_ = Phase::Broken;
      break;
    }
  }
  if (card_.copy_frames) tiles_.place_bootloader(count, bootloader);
}

}  // namespace ipu_sim
