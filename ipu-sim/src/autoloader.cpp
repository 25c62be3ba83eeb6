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

#include "autoloader.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "ipu_sim/hardware.hpp"
#include "signature.hpp"

namespace ipu_sim {

using Kind = Transaction::Kind;

namespace {

constexpr std::uint32_t fifo_depth = 32;
constexpr std::uint32_t max_words = hw::transport::bootloader_max_bytes / 4;
constexpr std::uint32_t job1_control_flags = hw::autoloader_take_control;

}  // namespace

std::uint32_t Autoloader::read_control() {
  // A read drains the FIFO into the staging memory.
  undrained_ = 0;
  std::uint32_t value = control_ & ~hw::autoloader_busy;
  if (job_ != 0) {
    const std::optional<std::uint32_t>& stuck_job = card_.faults.stuck_autoloader_job;
    const bool stuck = stuck_ || (stuck_job && (*stuck_job == 0 || *stuck_job == job_));
    if (stuck) {
      if (!stuck_) card_.fired();
      return value | hw::autoloader_busy;
    }
    if (busy_reads_left_ > 0) {
      --busy_reads_left_;
      return value | hw::autoloader_busy;
    }
    card_.note(Kind::Autoloader, hw::autoloader_control, job_, 0,
               fmt::format("job {} finished", job_));
    job_ = 0;
  }
  return value;
}

bool Autoloader::refused_while_busy(std::uint32_t offset) {
  if (job_ == 0) return false;
  card_.diagnose(fmt::format("autoloader register {:#x} written while job {} runs", offset, job_));
  stuck_ = true;
  return true;
}

void Autoloader::write_descriptor(std::uint32_t value) {
  if (refused_while_busy(hw::autoloader_descriptor)) return;
  descriptor_ = value;
  space_.word(hw::autoloader_descriptor) = value;
}

void Autoloader::write_data(std::uint32_t value) {
  if (refused_while_busy(hw::autoloader_data)) return;
  if (fifo_.size() >= max_words) {
    card_.diagnose(fmt::format("autoloader data word {} overflows the {}-byte bootloader area",
                               fifo_.size(), hw::transport::bootloader_max_bytes));
    stuck_ = true;
    return;
  }
  if (undrained_ == fifo_depth) {
    card_.diagnose(fmt::format("autoloader data word {} overflows the {}-word FIFO: the control "
                               "register was not read after the last {} words",
                               fifo_.size(), fifo_depth, fifo_depth));
    stuck_ = true;
    return;
  }
  ++undrained_;
  if (fifo_.empty()) fifo_.reserve(max_words);
  fifo_.push_back(value);
}

void Autoloader::write_control(std::uint32_t value) {
  if (job_ != 0) {
    card_.diagnose(
        fmt::format("autoloader control written with {:#x} while job {} runs", value, job_));
    stuck_ = true;
    return;
  }
  control_ = value;
  space_.word(hw::autoloader_control) = value & ~hw::autoloader_busy;
  if (value == 0) {
    reset_ = true;
    fifo_.clear();
    undrained_ = 0;
    stuck_ = false;
    return;
  }
  if (!(value & hw::autoloader_busy)) {
    card_.diagnose(
        fmt::format("autoloader control written with {:#x}, which starts no job", value));
    return;
  }
  start_job(value);
}

void Autoloader::refuse(std::uint32_t job, std::uint32_t value, const std::string& why) {
  card_.diagnose(fmt::format("autoloader job {} (descriptor {:#x}, control {:#x}): {}", job,
                             descriptor_, value, why));
  // The job never finishes: its busy bit stays set.
  job_ = job == 0 ? 3 : job;
  stuck_ = true;
}

void Autoloader::start_job(std::uint32_t value) {
  const bool take =
      (descriptor_ & ~hw::autoloader_take_length_mask) == hw::autoloader_take_descriptor;
  const bool place =
      (descriptor_ & ~hw::autoloader_place_blocks_mask) == hw::autoloader_place_descriptor;
  const std::uint32_t job = take ? 1 : place ? 2 : 0;
  if (!reset_) {
    return refuse(job, value,
                  fmt::format("the control register was never reset since power-up, when it "
                              "held {:#x}",
                              power_up_autoloader_control));
  }
  // Until the ICU has been reset the autoloader is held in reset with it.
  if (monitoring_.icu_resets == 0) return refuse(job, value, "the ICU was never reset");
  if (!load_begun_) {
    load_begun_ = true;
    if (load_started_) load_started_();
    if (!configuration_.in_place()) {
      return refuse(job, value, "the captured configuration is not in place");
    }
  }
  if (take) return take_fifo(value);
  if (place) return this->place(value);
  refuse(0, value, "the descriptor names no job");
}

// Job 1: the FIFO becomes the bootloader.
void Autoloader::take_fifo(std::uint32_t value) {
  card_.note(Kind::Autoloader, hw::autoloader_control, value, 0,
             fmt::format("job 1 started: descriptor {:#x}, control {:#x}", descriptor_, value));
  const std::uint32_t words = static_cast<std::uint32_t>(fifo_.size());
  const std::uint32_t last = words == 0 ? 0 : (words - 1) & hw::autoloader_last_word_mask;
  const std::uint32_t bytes = descriptor_ & hw::autoloader_take_length_mask;
  if (words == 0) return refuse(1, value, "the data FIFO is empty");
  if (words * 4 != bytes) {
    return refuse(
        1, value,
        fmt::format("the descriptor gives {} bytes, the FIFO holds {}", bytes, words * 4));
  }
  if (bytes % hw::transport::bootloader_block != 0) {
    return refuse(1, value,
                  fmt::format("{} bytes is not a whole number of {}-byte blocks", bytes,
                              hw::transport::bootloader_block));
  }
  if ((value & ~hw::autoloader_last_word_mask) != job1_control_flags ||
      (value & hw::autoloader_last_word_mask) != last) {
    return refuse(1, value, fmt::format("control should be {:#x}", job1_control_flags | last));
  }
  std::vector<std::uint8_t> staged(bytes);
  for (std::uint32_t i = 0; i < words; ++i) {
    for (std::uint32_t b = 0; b < 4; ++b) {
      staged[4 * i + b] = static_cast<std::uint8_t>(fifo_[i] >> (8 * b));
    }
  }
  if (auto why = check_bootloader_signature(staged)) return refuse(1, value, *why);
  staged_ = std::move(staged);
  fifo_.clear();
  job_ = 1;
  busy_reads_left_ = card_.latencies.autoloader_busy_reads;
}

// Job 2: place the staged bootloader on the tiles.
void Autoloader::place(std::uint32_t value) {
  card_.note(Kind::Autoloader, hw::autoloader_control, value, 0,
             fmt::format("job 2 started: descriptor {:#x}, control {:#x}", descriptor_, value));
  const std::uint32_t blocks = descriptor_ & hw::autoloader_place_blocks_mask;
  const std::uint32_t staged_words = static_cast<std::uint32_t>(staged_.size() / 4);
  const std::uint32_t staged_last =
      staged_words == 0 ? 0 : (staged_words - 1) & hw::autoloader_last_word_mask;
  if (staged_.empty()) return refuse(2, value, "no bootloader was taken by job 1");
  if (blocks * hw::transport::bootloader_block != staged_.size()) {
    return refuse(2, value,
                  fmt::format("the descriptor gives {} blocks, the bootloader has {}", blocks,
                              staged_.size() / hw::transport::bootloader_block));
  }
  const std::uint32_t low = value & ((1u << hw::autoloader_place_tiles_shift) - 1);
  if (low != (hw::autoloader_busy | staged_last)) {
    return refuse(
        2, value,
        fmt::format("control bits 8..0 should be {:#x}", hw::autoloader_busy | staged_last));
  }
  const std::uint32_t tiles_wanted = (value >> hw::autoloader_place_tiles_shift) + 1;
  if (tiles_wanted > tile_count) {
    return refuse(2, value, fmt::format("{} tiles, the card has {}", tiles_wanted, tile_count));
  }
  bootloader_.place(tiles_wanted, staged_);
  job_ = 2;
  busy_reads_left_ = card_.latencies.autoloader_busy_reads;
}

}  // namespace ipu_sim
