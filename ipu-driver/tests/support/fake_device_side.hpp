#pragma once
// The device side of a card, scripted on the fake: what a test of the load or
// of tile debug needs the card to do, played through the fake's read and
// write hooks. The autoloader is never busy unless a job is made to stick;
// each mark the host writes is answered after one read (the host's flush
// read still sees it) unless it is the one withheld; a tile context given a
// state stops while its stop bit is set and resumes its state when the bit
// is cleared; a TDI status or a host-sync register can be made to show a
// fixed value.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "fake_platform.hpp"
#include "ipu_driver/registers.hpp"
#include "support/tile.hpp"

namespace ipu_driver_test {

class FakeDeviceSide {
 public:
  explicit FakeDeviceSide(FakePlatform& fake);
  FakeDeviceSide(const FakeDeviceSide&) = delete;
  FakeDeviceSide& operator=(const FakeDeviceSide&) = delete;

  // The host buffer attached first (the transport), as the device reads it.
  [[nodiscard]] const std::uint8_t* buffer() const;

  // Every non-zero mark the host wrote, in order.
  std::vector<std::uint32_t> marks;
  // Called at each such mark, before the device answers it.
  std::function<void(std::uint32_t)> on_mark;
  // The mark write (counting from 0) that is never answered.
  std::size_t silent_mark = SIZE_MAX;
  // After answering mark `raised_after` (counting from 0) the mark register
  // shows 1 again: a device that reports its last batch twice.
  std::size_t raised_after = SIZE_MAX;
  // Autoloader job 1 (taking the FIFO) or 2 (placing it) stays busy.
  std::optional<std::uint32_t> stuck_job;
  // Every read of the register shows this value (a host-sync register that
  // does not clear).
  std::map<ipu_driver::RegisterOffset, std::uint32_t> kept;
  // Every TDI status register shows this (busy, or an error code).
  std::optional<std::uint32_t> tdi_status;
  // Stop requests never take effect.
  bool never_stops = false;

  // Context `context` of `tile` is in `state` (as the context-state
  // register's two bits show it) until a stop request holds it.
  void set_context_state(support::PhysicalTile tile, std::uint32_t context, std::uint32_t state);

 private:
  bool written(ipu_driver::RegisterOffset offset, std::uint32_t value);
  std::uint32_t read(ipu_driver::RegisterOffset offset, std::uint32_t stored);

  FakePlatform& fake_;
  int pending_reads_ = -1;  // reads until the answer; -1: none due
  std::uint32_t job_ = 0;   // the job the last descriptor names
  // The states the scripted contexts have of their own, by tile.
  std::map<std::uint32_t, std::array<std::uint8_t, 16>> states_;
};

}  // namespace ipu_driver_test
