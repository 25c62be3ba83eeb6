#pragma once
// The configuration space as memory: the 512 KiB window that mmap hands the
// host, whose words hold every register's content, and the count of the
// host's writes by word. What a register does when the host reads or writes
// it is the register map's (register_map.hpp); this is only where contents
// live, so that peek and poke see them without side effects.

#include <cstdint>
#include <optional>

#include "demand_zero.hpp"
#include "ipu_sim/hardware.hpp"

namespace ipu_sim {

class ConfigSpace {
 public:
  ConfigSpace() : writes_(hw::window_bytes / 4), window_(hw::window_bytes / 4) {}
  // Moved to a card at power-up on the memory of one that was reset (see
  // clear()).
  ConfigSpace(ConfigSpace&&) noexcept = default;
  ConfigSpace& operator=(ConfigSpace&&) noexcept = default;

  // The window's base, as the mapping returns it.
  [[nodiscard]] std::uint32_t* base() { return window_.data(); }

  // The offset of `address` in the window, if it is a whole aligned word of
  // it.
  [[nodiscard]] std::optional<std::uint32_t> decode(const volatile void* address) const;

  // A register's content, by offset (aligned and inside the window).
  [[nodiscard]] std::uint32_t& word(std::uint32_t offset) { return window_[offset / 4]; }
  [[nodiscard]] std::uint32_t word(std::uint32_t offset) const { return window_[offset / 4]; }

  void count_write(std::uint32_t offset) { ++writes_[offset / 4]; }
  [[nodiscard]] std::uint32_t write_count(std::uint32_t offset) const {
    return writes_[offset / 4];
  }

  // Every word zero and no write counted again, at the cost of the pages a
  // run touched.
  void clear();

 private:
  // The write counts are mapped first, and the window below them, as the
  // card always laid them out.
  DemandZeroWords writes_;  // the host's writes, by word index
  DemandZeroWords window_;
};

}  // namespace ipu_sim
