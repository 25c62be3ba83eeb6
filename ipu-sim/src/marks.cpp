// The host-sync mark register and the secondary bootloader's side of the
// load. The host writes a mark to 0x302C; the bootloader on the tiles takes
// it, and when it accepts it, writes 0 back after a number of host reads.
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
#include <cstring>

#include <fmt/format.h>

#include "ipu_driver/registers.hpp"
#include "ipu_driver/transport.hpp"
#include "state.hpp"
#include "support/bytes.hpp"
#include "tiles.hpp"

namespace ipu_sim {

namespace reg = ipu_driver::reg;
namespace transport = ipu_driver::transport;
using Kind = Transaction::Kind;
using Phase = Bootloader::Phase;

// Plays the device's half of the mark handshake, driven by the host's own register accesses.
// write_mark hands a nonzero mark to take_mark, which picks the handler for the current phase:
// batches first, then the sentinel, then the final mark. If the handler accepts, write_mark arms a
// countdown in marks and read_mark runs it down: with ack_reads_left at 2, two reads still return
// the mark and the third returns 0. A refusal goes to diagnose and leaves the mark in the
// register. The bootloader's phase and loaded flags carry progress from one mark to the next.
std::uint32_t SimulatedC600::State::read_mark() {
  std::uint32_t& r = word(reg::hsp_mark);
  if (marks.acknowledging) {
    if (marks.ack_reads_left > 0) {
      --marks.ack_reads_left;
      return r;
    }
    marks.acknowledging = false;
    note(Kind::Mark, reg::hsp_mark, r, 0, "device wrote 0 back");
    r = 0;
    if (marks.raise_after_ack) {
      // The fault of a device that reports its last batch twice: this read
      // sees the 0, every later one the mark again.
      marks.raise_after_ack = false;
      r = 1;
      return 0;
    }
  }
  return r;
}

// The batch is checked and copied within this call; only the answer is delayed, counted in host
// reads. Writing 0 drops a pending answer without touching the bootloader's phase.
void SimulatedC600::State::write_mark(std::uint32_t value) {
  // Read before the flag is cleared below, since the test for an early mark needs the old value.
  const bool unanswered = marks.acknowledging;
  marks.acknowledging = false;
  marks.raise_after_ack = false;
  if (value != 0 && unanswered) {
    // The bootloader still holds the last mark: it never sees this one.
    diagnose(fmt::format("mark {} written before the device answered mark {}",
                         value & reg::hsp_mark_mask, word(reg::hsp_mark) & reg::hsp_mark_mask));
    bootloader.phase = Phase::Broken;
    word(reg::hsp_mark) = value;
    return;
  }
  if (value == 0) {
    word(reg::hsp_mark) = faults.mark_does_not_clear ? *faults.mark_does_not_clear : 0;
    return;
  }
  word(reg::hsp_mark) = value;
  const std::uint32_t mark = value & reg::hsp_mark_mask;
  if (take_mark(mark)) {
    marks.acknowledging = true;
    marks.ack_reads_left = latencies.mark_ack_reads;
  }
}

// Looks the buffer up afresh for each mark, so one detached or unmapped between batches shows up
// as null, which take_batch and take_sentinel refuse.
const AttachedBuffer* SimulatedC600::State::transport() const {
  auto it = buffers.find(transport::buffer_index);
  return it == buffers.end() || it->second.unmapped ? nullptr : &it->second;
}

// Returns true when the mark is to be answered. take_batch and take_sentinel only return false on
// a broken rule; setting Phase::Broken is done here. A mark in phase Absent or Running is reported
// but leaves the phase as it is.
bool SimulatedC600::State::take_mark(std::uint32_t mark) {
  Bootloader& b = bootloader;
  // Called after the handler has done its work, so a withheld answer still leaves the images
  // loaded and the phase advanced.
  auto withheld = [&](LoadPhase phase) {
    if (!faults.missing_ack || faults.missing_ack->phase != phase) return false;
    // take_batch has already raised next_batch, hence the minus one: after batch 0 it stands at 1,
    // and the fault is compared with 0.
    if (phase == LoadPhase::Batch && faults.missing_ack->batch != b.next_batch - 1) return false;
    note(Kind::Mark, reg::hsp_mark, mark, 0, "acknowledgement withheld (fault)");
    return true;
  };
  switch (b.phase) {
    case Phase::Absent:
      diagnose(fmt::format("mark {} written, but no tile runs the bootloader", mark));
      return false;
    case Phase::Broken:
      diagnose(fmt::format("mark {} not answered: the bootloader stopped after a broken rule",
                           mark));
      return false;
    case Phase::Running:
      diagnose(fmt::format("mark {} written after the application started", mark));
      return false;
    case Phase::Batches:
      if (mark != 1) break;
      if (!take_batch()) {
        b.phase = Phase::Broken;
        return false;
      }
      if (withheld(LoadPhase::Batch)) return false;
      // The phase is Sentinel here only if take_batch has just accepted the last batch, so the
      // mark comes back after that batch's answer and no other.
      if (b.phase == Phase::Sentinel && faults.missing_ack &&
          faults.missing_ack->phase == LoadPhase::BeforeSentinel) {
        marks.raise_after_ack = true;
      }
      return true;
    case Phase::Sentinel:
      if (mark != 1) break;
      if (!take_sentinel()) {
        b.phase = Phase::Broken;
        return false;
      }
      return !withheld(LoadPhase::Sentinel);
    case Phase::FinalMark:
      if (!take_final_mark(mark)) return false;
      return !withheld(LoadPhase::InitialSync);
  }
  diagnose(fmt::format("mark {} written while the bootloader waits for mark 1", mark));
  b.phase = Phase::Broken;
  return false;
}

// Checks every descriptor and frame before the first write to a tile, so a refused batch leaves
// tiles, loaded flags and counters as they were. The order matters: an image's bounds are checked
// before its frames are read.
bool SimulatedC600::State::take_batch() {
  Bootloader& b = bootloader;
  const std::uint32_t batch = b.next_batch;
  auto refuse = [&](std::string why) {
    diagnose(fmt::format("batch {}: {}", batch, why));
    return false;
  };
  const AttachedBuffer* buffer = transport();
  if (buffer == nullptr) return refuse("no host buffer is attached as index 0");
  if (word(reg::loader_setup) != reg::loader_setup_value) {
    return refuse(fmt::format("register {:#x} holds {:#x}, not {:#x}", reg::loader_setup,
                              word(reg::loader_setup), reg::loader_setup_value));
  }
  if (!loading_configuration_ok()) return refuse("exchange buffers not in the loading configuration");
  const std::size_t size = buffer->size;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer->address);
  if (size < transport::descriptor_area_bytes) {
    return refuse(fmt::format("the {}-byte host buffer has no room for the descriptors", size));
  }
  const std::size_t table_end = transport::batch_tiles * transport::descriptor_bytes;
  if (std::any_of(bytes + table_end, bytes + transport::descriptor_area_bytes,
                  [](std::uint8_t v) { return v != 0; })) {
    return refuse(fmt::format("bytes {} to {} of the descriptor area are not zero", table_end,
                              transport::descriptor_area_bytes));
  }

  struct Image {
    std::uint32_t tile;
    std::size_t offset;
    std::uint32_t frames;
  };
  std::vector<Image> images;
  images.reserve(transport::batch_tiles);
  // Images must follow one another without gaps, the first right after the descriptor area. An
  // image of 3 frames moves expected on by 3 * frame_bytes, and the next descriptor must give
  // exactly that offset.
  std::size_t expected = transport::descriptor_area_bytes;
  for (std::uint32_t j = 0; j < transport::batch_tiles; ++j) {
    const std::uint32_t offset = support::load_le32(bytes + transport::descriptor_bytes * j);
    const std::uint32_t frames = support::load_le32(bytes + transport::descriptor_bytes * j + 4);
    if (frames == 0 || frames > transport::max_frames) {
      return refuse(fmt::format("descriptor {} gives {} frames, the bootloader takes 1 to {}", j,
                                frames, transport::max_frames));
    }
    if (offset != expected) {
      return refuse(fmt::format("descriptor {} points at byte {}, the image should follow at {}",
                                j, offset, expected));
    }
    const std::size_t length = std::size_t{frames} * transport::frame_bytes;
    // Testing the offset first keeps the unsigned size - offset from wrapping. With size 1000,
    // offset 900 and length 200, 200 > 100 refuses the image.
    if (offset > size || length > size - offset) {
      return refuse(fmt::format("descriptor {} reaches beyond the {}-byte host buffer", j, size));
    }
    const std::uint8_t* first = bytes + offset;
    // The tile number is taken from the second word of the first frame, and the other frames must
    // agree with it. The read is in bounds because frames is at least 1.
    const std::uint32_t tile = support::load_le32(first + 4);
    for (std::uint32_t i = 0; i < frames; ++i) {
      const std::uint8_t* f = first + std::size_t{i} * transport::frame_bytes;
      const std::uint32_t index = support::load_le32(f);
      const std::uint32_t frame_tile = support::load_le32(f + 4);
      const std::uint32_t flags = support::load_le32(f + 8);
      const std::uint32_t reserved = support::load_le32(f + 12);
      // Of 3 frames, 0 and 1 must have flags 0 and frame 2 frame_last_flag; a single frame is also
      // the last.
      const std::uint32_t want_flags = i + 1 == frames ? transport::frame_last_flag : 0;
      if (index != i) {
        return refuse(fmt::format("descriptor {} frame {} carries frame index {}", j, i, index));
      }
      if (frame_tile != tile) {
        return refuse(fmt::format("descriptor {} frame {} names tile {}, its first frame tile {}",
                                  j, i, frame_tile, tile));
      }
      if (flags != want_flags) {
        return refuse(fmt::format("descriptor {} frame {} of {} has flags {:#x}, not {:#x}", j, i,
                                  frames, flags, want_flags));
      }
      if (reserved != 0) {
        return refuse(fmt::format("descriptor {} frame {} has {:#x} in its reserved word", j, i,
                                  reserved));
      }
      if (std::any_of(f + transport::frame_tail_offset, f + transport::frame_bytes,
                      [](std::uint8_t v) { return v != transport::frame_tail_byte; })) {
        return refuse(fmt::format("descriptor {} frame {} does not end in sixteen 0xff bytes", j,
                                  i));
      }
    }
    if (tile >= tile_count) {
      return refuse(fmt::format("descriptor {} names tile {}; the card has {} tiles", j, tile,
                                tile_count));
    }
    if (tile >= b.tiles) {
      // That tile has no bootloader to take its frames.
      return refuse(fmt::format("descriptor {} names tile {}, which runs no bootloader", j, tile));
    }
    // b.loaded covers earlier batches; images covers earlier descriptors of this one, whose flags
    // stay unset until the whole batch has passed. The range checks come first because tile
    // indexes b.loaded.
    const bool twice = b.loaded[tile] || std::any_of(images.begin(), images.end(),
                                                     [&](const Image& im) { return im.tile == tile; });
    if (twice) return refuse(fmt::format("descriptor {} loads tile {} a second time", j, tile));
    images.push_back(Image{tile, offset, frames});
    expected = offset + length;
  }

  // A freshly booted tile holds zeros beyond its bootloader, so a zero
  // payload there changes nothing and is not copied (most of an image is
  // the zeros that extend it to its minimum length).
  static const std::array<std::uint8_t, transport::frame_payload_bytes> zeros{};
  const std::uint32_t bootloader_end = transport::bootloader_address + load.bootloader_bytes;
  for (const Image& im : images) {
    // Without copying, the checks above and the bookkeeping below still run, so the phases advance
    // in the same way.
    if (copy_frames) {
      for (std::uint32_t i = 0; i < im.frames; ++i) {
        const std::uint8_t* payload = bytes + im.offset + std::size_t{i} * transport::frame_bytes +
                                      transport::frame_payload_offset;
        const std::uint32_t address =
            transport::image_address + static_cast<std::uint32_t>(i * transport::frame_payload_bytes);
        // A zero payload that starts below bootloader_end is still copied, since it has to
        // overwrite the bootloader's bytes there.
        if (address >= bootloader_end && std::memcmp(payload, zeros.data(), zeros.size()) == 0) {
          continue;
        }
        tiles->load(im.tile, address, std::span(payload, transport::frame_payload_bytes));
      }
    }
    // The end counts payload only, not the frames' headers and tails: 3 frames end at
    // image_address + 3 * frame_payload_bytes.
    tiles->set_image_end(im.tile, transport::image_address +
                                      static_cast<std::uint32_t>(im.frames *
                                                                 transport::frame_payload_bytes));
    b.loaded[im.tile] = true;
    ++load.tiles_loaded;
  }
  ++b.next_batch;
  ++load.batches;
  note(Kind::Mark, reg::hsp_mark, 1, 0,
       fmt::format("batch {}: {} tiles, {} bytes", batch, images.size(), expected));
  // Rounds up to whole batches. With 64 tiles to a batch and 128 tiles, (128 + 63) / 64 gives 2,
  // so the phase changes once next_batch reaches 2.
  const std::uint32_t batches =
      (b.tiles + transport::batch_tiles - 1) / transport::batch_tiles;
  if (b.next_batch >= batches) b.phase = Phase::Sentinel;
  return true;
}

bool SimulatedC600::State::take_sentinel() {
  auto refuse = [&](std::string why) {
    diagnose(fmt::format("execute sentinel: {}", why));
    return false;
  };
  const AttachedBuffer* buffer = transport();
  if (buffer == nullptr) return refuse("no host buffer is attached as index 0");
  if (!loading_configuration_ok()) return refuse("exchange buffers not in the loading configuration");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer->address);
  // Without copying, the card looks at the descriptor area only, so that
  // measuring the host's side does not measure a scan of the buffer.
  const std::size_t checked =
      copy_frames ? buffer->size : std::min<std::size_t>(buffer->size, transport::descriptor_area_bytes);
  // Compared a block at a time: the buffer is 42 MB.
  static const std::vector<std::uint8_t> sentinel(64 * 1024, transport::sentinel_byte);
  // The last block may be short: 150000 bytes are compared as 65536, 65536 and 18928.
  for (std::size_t at = 0; at < checked; at += sentinel.size()) {
    const std::size_t n = std::min(sentinel.size(), checked - at);
    if (std::memcmp(bytes + at, sentinel.data(), n) == 0) continue;
    // memcmp has found a difference in this block, so the search stops on a byte inside it and bad
    // can be dereferenced.
    const auto* bad = std::find_if(bytes + at, bytes + at + n,
                                   [](std::uint8_t v) { return v != transport::sentinel_byte; });
    return refuse(fmt::format("byte {} of the host buffer is {:#x}, not 0xff", bad - bytes, *bad));
  }
  bootloader.phase = Phase::FinalMark;
  load.sentinel_seen = true;
  note(Kind::Mark, reg::hsp_mark, 1, 0, "execute sentinel");
  return true;
}

// Accepts whatever value the mark has and keeps it in load.final_mark. Once the phase is Running,
// take_mark answers no further mark.
bool SimulatedC600::State::take_final_mark(std::uint32_t mark) {
  load.final_mark = mark;
  bootloader.phase = Phase::Running;
  for (std::uint32_t t = 0; t < tile_count; ++t) {
    if (!bootloader.loaded[t]) continue;
    // Without copying, the image is not in tile memory, so nothing is run, yet the tile still
    // counts as started.
    if (copy_frames) tiles->start(*this, t, transport::image_address);
    ++load.tiles_started;
  }
  note(Kind::Mark, reg::hsp_mark, mark, 0,
       fmt::format("final mark: {} tiles started", load.tiles_started));
  return true;
}

}  // namespace ipu_sim
