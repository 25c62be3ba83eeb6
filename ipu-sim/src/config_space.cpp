// The configuration space. The window mmap returns is real memory; every
// load32/store32 through the seam is decoded by its offset from the window's
// base and handed to the register map, which gives it to the register's
// block. An access outside the window, misaligned, or after the window was
// unmapped is a host access the card does not know: it is traced, reads
// give all ones (what a read the card does not claim returns on PCIe), and
// the model carries on.

#include "config_space.hpp"

#include <fmt/format.h>

#include "card.hpp"
#include "register_map.hpp"

namespace ipu_sim {

using Kind = Transaction::Kind;

std::optional<std::uint32_t> ConfigSpace::decode(const volatile void* address) const {
  const auto base = reinterpret_cast<std::uintptr_t>(window_.data());
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  if (at < base || at - base > hw::last_register) return std::nullopt;
  const std::uintptr_t offset = at - base;
  if (offset % 4 != 0) return std::nullopt;
  return static_cast<std::uint32_t>(offset);
}

void ConfigSpace::clear() {
  window_.clear();
  writes_.clear();
}

std::uint32_t SimulatedC600::load32(const volatile std::uint32_t* address) {
  Card& c = *card_;
  CardContext& card = c.context;
  card.clock += card.latencies.register_read;
  const std::optional<std::uint32_t> offset =
      c.file.mapped() ? c.space.decode(address) : std::nullopt;
  if (!offset) {
    card.unknown(reinterpret_cast<std::uintptr_t>(address),
                 c.file.mapped() ? "read outside the configuration window or misaligned"
                                 : "read with the configuration window unmapped");
    return 0xFFFFFFFF;
  }
  const std::uint32_t value = read_register(c, *offset);
  if (card.tracing()) card.note(Kind::Read, *offset, value, 0, "");
  return value;
}

void SimulatedC600::store32(volatile std::uint32_t* address, std::uint32_t value) {
  Card& c = *card_;
  CardContext& card = c.context;
  card.clock += card.latencies.register_write;
  const std::optional<std::uint32_t> offset =
      c.file.mapped() ? c.space.decode(address) : std::nullopt;
  if (!offset) {
    card.unknown(reinterpret_cast<std::uintptr_t>(address),
                 fmt::format("write of {:#x} {}", value,
                             c.file.mapped() ? "outside the configuration window or misaligned"
                                             : "with the configuration window unmapped"));
    return;
  }
  if (card.tracing()) card.note(Kind::Write, *offset, value, 0, "");
  c.space.count_write(*offset);
  write_register(c, *offset, value);
}

}  // namespace ipu_sim
