// The hardware autoloader. The host resets it (control 0), pushes the
// bootloader word by word into a 32-word data FIFO that a read of the
// control register drains, and starts two jobs, each by writing the
// control register with bit 8 set after the descriptor:
//   job 1  descriptor = byte length | 0x2000000, control = last word | 0x100100:
//          takes the drained words as the bootloader (1 to 4 KiB blocks);
//   job 2  descriptor = block count | 0x209C000,
//          control = (tiles - 1) << 9 | 0x100 | last word:
//          copies the bootloader to tiles 0 .. tiles - 1 at 0x4C000.
// Bit 8 of the control register reads 1 while a job runs. A job whose values
// do not match what the FIFO holds never completes.

#include <fmt/format.h>

#include "signature.hpp"
#include "ipu_sim/hardware.hpp"
#include "state.hpp"
#include "tiles.hpp"

namespace ipu_sim {

using Kind = Transaction::Kind;

namespace {

constexpr std::uint32_t fifo_depth = 32;
constexpr std::uint32_t max_words = hw::transport::bootloader_max_bytes / 4;
constexpr std::uint32_t job1_control_flags = hw::autoloader_take_control;

}  // namespace

std::uint32_t SimulatedC600::State::read_autoloader_control() {
  Autoloader& a = autoloader;
  // A read drains the FIFO into the staging memory.
  a.undrained = 0;
  std::uint32_t value = a.control & ~hw::autoloader_busy;
  if (a.job != 0) {
    const bool stuck =
        a.stuck || (faults.stuck_autoloader_job &&
                    (*faults.stuck_autoloader_job == 0 || *faults.stuck_autoloader_job == a.job));
    if (stuck) {
      if (!a.stuck) fired();
      return value | hw::autoloader_busy;
    }
    if (a.busy_reads_left > 0) {
      --a.busy_reads_left;
      return value | hw::autoloader_busy;
    }
    note(Kind::Autoloader, hw::autoloader_control, a.job, 0, fmt::format("job {} finished", a.job));
    a.job = 0;
  }
  return value;
}

void SimulatedC600::State::write_autoloader(std::uint32_t offset, std::uint32_t value) {
  Autoloader& a = autoloader;
  if (a.job != 0 && offset != hw::autoloader_control) {
    diagnose(fmt::format("autoloader register {:#x} written while job {} runs", offset, a.job));
    a.stuck = true;
    return;
  }
  if (offset == hw::autoloader_descriptor) {
    a.descriptor = value;
    word(offset) = value;
    return;
  }
  if (offset == hw::autoloader_data) {
    if (a.fifo.size() >= max_words) {
      diagnose(fmt::format("autoloader data word {} overflows the {}-byte bootloader area",
                           a.fifo.size(), hw::transport::bootloader_max_bytes));
      a.stuck = true;
      return;
    }
    if (a.undrained == fifo_depth) {
      diagnose(fmt::format("autoloader data word {} overflows the {}-word FIFO: the control "
                           "register was not read after the last {} words",
                           a.fifo.size(), fifo_depth, fifo_depth));
      a.stuck = true;
      return;
    }
    ++a.undrained;
    if (a.fifo.empty()) a.fifo.reserve(max_words);
    a.fifo.push_back(value);
    return;
  }
  // The control register.
  if (a.job != 0) {
    diagnose(fmt::format("autoloader control written with {:#x} while job {} runs", value, a.job));
    a.stuck = true;
    return;
  }
  a.control = value;
  word(offset) = value & ~hw::autoloader_busy;
  if (value == 0) {
    a.reset = true;
    a.fifo.clear();
    a.undrained = 0;
    a.stuck = false;
    return;
  }
  if (!(value & hw::autoloader_busy)) {
    diagnose(fmt::format("autoloader control written with {:#x}, which starts no job", value));
    return;
  }
  const std::uint32_t words = static_cast<std::uint32_t>(a.fifo.size());
  const std::uint32_t last = words == 0 ? 0 : (words - 1) & hw::autoloader_last_word_mask;
  auto refuse = [&](std::uint32_t job, std::string why) {
    diagnose(fmt::format("autoloader job {} (descriptor {:#x}, control {:#x}): {}", job,
                         a.descriptor, value, why));
    // The job never finishes: its busy bit stays set.
    a.job = job == 0 ? 3 : job;
    a.stuck = true;
  };
  const bool take =
      (a.descriptor & ~hw::autoloader_take_length_mask) == hw::autoloader_take_descriptor;
  const bool place =
      (a.descriptor & ~hw::autoloader_place_blocks_mask) == hw::autoloader_place_descriptor;
  const std::uint32_t job = take ? 1 : place ? 2 : 0;
  if (!a.reset) {
    return refuse(job, fmt::format("the control register was never reset since power-up, when "
                                   "it held {:#x}",
                                   power_up_autoloader_control));
  }
  // Until the ICU has been reset the autoloader is held in reset with it.
  if (monitoring.icu_resets == 0) return refuse(job, "the ICU was never reset");
  if (!autoloader_started) {
    autoloader_started = true;
    if (load_started) load_started();
    if (!configuration_in_place()) return refuse(job, "the captured configuration is not in place");
  }
  if (take) {
    // Job 1: the FIFO becomes the bootloader.
    note(Kind::Autoloader, hw::autoloader_control, value, 0,
         fmt::format("job 1 started: descriptor {:#x}, control {:#x}", a.descriptor, value));
    const std::uint32_t bytes = a.descriptor & hw::autoloader_take_length_mask;
    if (words == 0) return refuse(1, "the data FIFO is empty");
    if (words * 4 != bytes) {
      return refuse(
          1, fmt::format("the descriptor gives {} bytes, the FIFO holds {}", bytes, words * 4));
    }
    if (bytes % hw::transport::bootloader_block != 0) {
      return refuse(1, fmt::format("{} bytes is not a whole number of {}-byte blocks", bytes,
                                   hw::transport::bootloader_block));
    }
    if ((value & ~hw::autoloader_last_word_mask) != job1_control_flags ||
        (value & hw::autoloader_last_word_mask) != last) {
      return refuse(1, fmt::format("control should be {:#x}", job1_control_flags | last));
    }
    std::vector<std::uint8_t> staged(bytes);
    for (std::uint32_t i = 0; i < words; ++i) {
      for (std::uint32_t b = 0; b < 4; ++b) {
        staged[4 * i + b] = static_cast<std::uint8_t>(a.fifo[i] >> (8 * b));
      }
    }
    if (auto why = check_bootloader_signature(staged)) return refuse(1, *why);
    a.staged = std::move(staged);
    a.fifo.clear();
    a.job = 1;
    a.busy_reads_left = latencies.autoloader_busy_reads;
    return;
  }
  if (place) {
    // Job 2: place the staged bootloader on the tiles.
    note(Kind::Autoloader, hw::autoloader_control, value, 0,
         fmt::format("job 2 started: descriptor {:#x}, control {:#x}", a.descriptor, value));
    const std::uint32_t blocks = a.descriptor & hw::autoloader_place_blocks_mask;
    const std::uint32_t staged_words = static_cast<std::uint32_t>(a.staged.size() / 4);
    const std::uint32_t staged_last =
        staged_words == 0 ? 0 : (staged_words - 1) & hw::autoloader_last_word_mask;
    if (a.staged.empty()) return refuse(2, "no bootloader was taken by job 1");
    if (blocks * hw::transport::bootloader_block != a.staged.size()) {
      return refuse(2, fmt::format("the descriptor gives {} blocks, the bootloader has {}", blocks,
                                   a.staged.size() / hw::transport::bootloader_block));
    }
    const std::uint32_t low = value & ((1u << hw::autoloader_place_tiles_shift) - 1);
    if (low != (hw::autoloader_busy | staged_last)) {
      return refuse(
          2, fmt::format("control bits 8..0 should be {:#x}", hw::autoloader_busy | staged_last));
    }
    const std::uint32_t tiles_wanted = (value >> hw::autoloader_place_tiles_shift) + 1;
    if (tiles_wanted > tile_count) {
      return refuse(2, fmt::format("{} tiles, the card has {}", tiles_wanted, tile_count));
    }
    place_bootloader(tiles_wanted);
    a.job = 2;
    a.busy_reads_left = latencies.autoloader_busy_reads;
    return;
  }
  refuse(0, "the descriptor names no job");
}

void SimulatedC600::State::place_bootloader(std::uint32_t count) {
  bootloader = Bootloader{};
  bootloader.phase = Bootloader::Phase::Batches;
  bootloader.tiles = count;
  bootloader.loaded.assign(tile_count, false);
  load = LoadRecord{};
  load.bootloader_tiles = count;
  // A new load: the CCSR to restore is the one its guard will find.
  ccsr_before_loading.reset();
  load.bootloader_bytes = static_cast<std::uint32_t>(autoloader.staged.size());
  // The bootloader starts by waiting for the host's first mark: a value
  // already in a host-sync register is one the host never gave, and the
  // handshake is lost from the start.
  for (const std::uint32_t hsp : {hw::hsp_mark, hw::hsp_control}) {
    if ((word(hsp) & hw::hsp_mark_bits) != 0) {
      diagnose(fmt::format("the bootloader started with {:#x} left in host-sync register {:#x}: "
                           "the host never cleared it",
                           word(hsp) & hw::hsp_mark_bits, hsp));
      bootloader.phase = Bootloader::Phase::Broken;
      break;
    }
  }
  if (copy_frames) {
    tiles->place_bootloader(count, autoloader.staged);
  }
}

}  // namespace ipu_sim
