#pragma once
// The hardware autoloader: the control, descriptor and data FIFO registers
// and the two jobs that take the bootloader from the FIFO and place it on
// the tiles (see autoloader.cpp).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bootloader.hpp"
#include "card_context.hpp"
#include "config_space.hpp"
#include "configuration.hpp"
#include "ipu_sim/simulated_c600.hpp"

namespace ipu_sim {

// What the last session left in the control register: its placement job for
// 1472 tiles, the busy bit clear. The host must write 0 before it feeds the
// FIFO.
inline constexpr std::uint32_t power_up_autoloader_control = 0xB7E3F;

class Autoloader {
 public:
  Autoloader(CardContext& card, ConfigSpace& space, const Monitoring& monitoring,
             CapturedConfiguration& configuration, BootloaderSide& bootloader)
      : card_(card),
        space_(space),
        monitoring_(monitoring),
        configuration_(configuration),
        bootloader_(bootloader) {}

  // A read of the control register drains the FIFO and shows the busy bit
  // while a job runs.
  [[nodiscard]] std::uint32_t read_control();
  void write_control(std::uint32_t value);
  void write_descriptor(std::uint32_t value);
  void write_data(std::uint32_t value);

  // The autoloader has started a job since power-up: the load has begun.
  [[nodiscard]] bool load_begun() const { return load_begun_; }
  // Called on the host's thread when the first job starts, before the card
  // answers it.
  void on_load_start(std::function<void()> hook) { load_started_ = std::move(hook); }

 private:
  // A host write to a job register while a job runs: refused, and the job
  // never finishes.
  [[nodiscard]] bool refused_while_busy(std::uint32_t offset);
  void start_job(std::uint32_t value);
  void take_fifo(std::uint32_t value);
  void place(std::uint32_t value);
  // A job whose values do not match what the FIFO holds: diagnosed, and its
  // busy bit stays set.
  void refuse(std::uint32_t job, std::uint32_t value, const std::string& why);

  CardContext& card_;
  ConfigSpace& space_;
  const Monitoring& monitoring_;
  CapturedConfiguration& configuration_;
  BootloaderSide& bootloader_;

  // Power-up leaves the control register as the last session's job left
  // it; the host must write 0 before it feeds the FIFO.
  bool reset_ = false;
  std::vector<std::uint32_t> fifo_;
  std::uint32_t undrained_ = 0;  // FIFO words no control read has drained yet
  std::uint32_t descriptor_ = 0;
  std::uint32_t control_ = power_up_autoloader_control;  // last written, busy bit aside
  std::uint32_t job_ = 0;                                // running job (1 or 2), 0 when idle
  std::uint32_t busy_reads_left_ = 0;
  bool stuck_ = false;
  // Job 1 took the FIFO: the bootloader as the card holds it.
  std::vector<std::uint8_t> staged_;
  bool load_begun_ = false;
  std::function<void()> load_started_;
};

}  // namespace ipu_sim
