#pragma once
// The secondary bootloader's side of the load, as it runs on the tiles the
// autoloader placed it on: it takes each host-sync mark the host writes and
// does its phase's work when the device answers (see bootloader.cpp).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "batch_snapshot.hpp"
#include "card_context.hpp"
#include "config_space.hpp"
#include "configuration.hpp"
#include "exchange.hpp"
#include "ipu_sim/simulated_c600.hpp"
#include "kernel_driver.hpp"
#include "tiles.hpp"

namespace ipu_sim {

class BootloaderSide {
 public:
  BootloaderSide(CardContext& card, const ConfigSpace& space, ExchangeFabric& exchange,
                 const CapturedConfiguration& configuration, const KernelDriver& driver,
                 TileArray& tiles)
      : card_(card),
        space_(space),
        exchange_(exchange),
        configuration_(configuration),
        driver_(driver),
        tiles_(tiles) {}

  // Autoloader job 2 placed `bootloader` on tiles 0 .. count - 1: a new
  // load begins.
  void place(std::uint32_t count, std::span<const std::uint8_t> bootloader);

  // The host wrote `mark`: whether the bootloader takes it (and the device
  // will answer it). A mark it does not take is diagnosed.
  [[nodiscard]] bool take_mark(std::uint32_t mark);

  // How the device answers the mark it took.
  enum class Answer : std::uint8_t {
    None,          // never: a broken rule, or a fault withholds it
    Zero,          // the device writes 0 back
    ZeroThenMark,  // 0 once, then the mark again (the fault of a device
                   // that reports its last batch twice)
  };
  // The device does its phase's work for the mark it holds, at the read
  // that would show the answer.
  [[nodiscard]] Answer answer(std::uint32_t held);
  // The host wrote a mark over one the bootloader still held: it never sees
  // it, and answers nothing more.
  void miss_mark() { phase_ = Phase::Broken; }

  // The application runs: the bootloader is gone.
  [[nodiscard]] bool application_running() const { return phase_ == Phase::Running; }
  [[nodiscard]] const LoadRecord& record() const { return record_; }

 private:
  enum class Phase : std::uint8_t {
    Absent,     // no tile runs the bootloader: marks are never answered
    Batches,    // waiting for mark 1 with the next batch
    Sentinel,   // all batches taken: mark 1 must come with the sentinel
    FinalMark,  // waiting for the final mark
    Running,    // the application runs; the bootloader is gone
    Broken,     // a rule was broken; the tiles answer nothing more
  };

  // The bytes of the transport buffer the batch covers: the descriptor area
  // and every frame a descriptor reaches.
  [[nodiscard]] std::span<const std::uint8_t> batch_bytes() const;
  [[nodiscard]] bool take_batch();
  [[nodiscard]] bool take_sentinel();
  [[nodiscard]] bool take_final_mark(std::uint32_t mark);
  // A fault withholds the answer of this phase.
  [[nodiscard]] bool withheld(LoadPhase phase, std::uint32_t held);

  CardContext& card_;
  const ConfigSpace& space_;
  ExchangeFabric& exchange_;
  const CapturedConfiguration& configuration_;
  const KernelDriver& driver_;
  TileArray& tiles_;

  Phase phase_ = Phase::Absent;
  std::uint32_t tiles_placed_ = 0;  // tiles 0 .. tiles_placed_ - 1 run it
  std::uint32_t next_batch_ = 0;
  std::vector<bool> loaded_;  // by physical tile
  // The last tile taken: the bootloader takes tiles in ascending order.
  std::optional<std::uint32_t> last_tile_;
  // The batch's bytes (descriptor area and frames) as they were at the mark
  // write, to see the host write the buffer while the device holds it.
  BatchSnapshot batch_at_mark_;
  LoadRecord record_;
};

}  // namespace ipu_sim
