// The configuration space. The window mmap returns is real memory; every
// load32/store32 through the seam is decoded by its offset from the window's
// base and dispatched to the register's behaviour. Registers without
// behaviour hold what was last written, as the captured configuration
// expects. An access outside the window, misaligned, or after the window was
// unmapped is a host access the card does not know: it is traced, reads
// give all ones (what a read the card does not claim returns on PCIe), and
// the model carries on.

#include <fmt/format.h>

#include "ipu_sim/hardware.hpp"
#include "state.hpp"
#include "tiles.hpp"

namespace ipu_sim {

using Kind = Transaction::Kind;

namespace {

constexpr std::uint32_t tile_debug_end = hw::tile_debug_base + hw::tile_debug_stride * tile_count;

// The offset of `address` in the window, if it is a whole aligned word of it.
std::optional<std::uint32_t> decode(const SimulatedC600::State& s, const volatile void* address) {
  const auto base = reinterpret_cast<std::uintptr_t>(s.window.data());
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  if (!s.file.mapped || at < base || at - base > hw::last_register) return std::nullopt;
  const std::uintptr_t offset = at - base;
  if (offset % 4 != 0) return std::nullopt;
  return static_cast<std::uint32_t>(offset);
}

}  // namespace

std::uint32_t SimulatedC600::load32(const volatile std::uint32_t* address) {
  State& s = *state_;
  s.clock += s.latencies.register_read;
  const std::optional<std::uint32_t> offset = decode(s, address);
  if (!offset) {
    s.unknown(reinterpret_cast<std::uintptr_t>(address),
              s.file.mapped ? "read outside the configuration window or misaligned"
                            : "read with the configuration window unmapped");
    return 0xFFFFFFFF;
  }
  const std::uint32_t value = s.read_register(*offset);
  if (s.tracing()) s.note(Kind::Read, *offset, value, 0, "");
  return value;
}

void SimulatedC600::store32(volatile std::uint32_t* address, std::uint32_t value) {
  State& s = *state_;
  s.clock += s.latencies.register_write;
  const std::optional<std::uint32_t> offset = decode(s, address);
  if (!offset) {
    s.unknown(reinterpret_cast<std::uintptr_t>(address),
              fmt::format("write of {:#x} {}", value,
                          s.file.mapped ? "outside the configuration window or misaligned"
                                        : "with the configuration window unmapped"));
    return;
  }
  if (s.tracing()) s.note(Kind::Write, *offset, value, 0, "");
  ++s.writes[*offset / 4];
  s.write_register(*offset, value);
}

std::uint32_t SimulatedC600::State::read_register(std::uint32_t offset) {
  if (offset >= hw::tile_debug_base && offset < tile_debug_end) {
    const std::uint32_t relative = offset - hw::tile_debug_base;
    return tiles->debug_read(*this, relative / hw::tile_debug_stride,
                             relative % hw::tile_debug_stride / 4);
  }
  switch (offset) {
    case hw::autoloader_control: return read_autoloader_control();
    case hw::autoloader_data:
      unknown(offset, "read of the write-only autoloader data FIFO");
      return 0;
    case hw::hsp_mark: return read_mark();
    default: return word(offset);
  }
}

void SimulatedC600::State::write_register(std::uint32_t offset, std::uint32_t value) {
  if (offset >= hw::tile_debug_base && offset < tile_debug_end) {
    const std::uint32_t relative = offset - hw::tile_debug_base;
    tiles->debug_write(*this, relative / hw::tile_debug_stride,
                       relative % hw::tile_debug_stride / 4, value);
    return;
  }
  switch (offset) {
    case hw::autoloader_control:
    case hw::autoloader_descriptor:
    case hw::autoloader_data: write_autoloader(offset, value); return;
    case hw::hsp_mark: write_mark(value); return;
    case hw::hsp_control:
      // Nothing on the device side answers this register; it only has to
      // clear when the host clears it.
      if (value == 0 && faults.sync_control_does_not_clear) {
        fired();
        word(offset) = *faults.sync_control_does_not_clear;
        return;
      }
      word(offset) = value;
      return;
    case hw::loader_setup: word(offset) = value; return;
    default:
      if (exchange_buffer_index(offset) >= 0 || offset == hw::ccsr) {
        write_exchange(offset, value);
        return;
      }
      configuration_write(offset, value);
      word(offset) = value;
      return;
  }
}

// Outside the load protocol's registers the configuration space belongs to
// the captured configuration until the application has passed its initial
// synchronisation, and to the application after it. A write in between
// changes the exchange fabric under the bootloader: the application never
// synchronises.
void SimulatedC600::State::configuration_write(std::uint32_t offset, std::uint32_t value) {
  if (bootloader.phase == Bootloader::Phase::Running) return;
  const bool captured = configuration && configuration->contains(offset);
  if (!autoloader_started && (!configuration || captured)) return;
  diagnose(fmt::format(
      "register {:#x} written with {:#x} before the application's initial synchronisation ({})",
      offset, value,
      autoloader_started ? "the load has begun"
                         : "no record of the captured configuration sets it"));
  configuration_disturbed = true;
}

bool SimulatedC600::State::configuration_in_place() {
  if (!configuration) return true;
  for (const auto& [offset, value] : *configuration) {
    // The host-sync registers and the autoloader's own are the load
    // protocol's; the debug windows are not plain registers. An offset
    // outside the window the host refuses to replay.
    const bool protocol = offset == hw::hsp_mark || offset == hw::hsp_control ||
                          offset == hw::autoloader_control || offset == hw::autoloader_descriptor ||
                          offset == hw::autoloader_data ||
                          (offset >= hw::tile_debug_base && offset < tile_debug_end);
    if (protocol || offset > hw::last_register || offset % 4 != 0) continue;
    if (word(offset) != value) {
      diagnose(fmt::format("register {:#x} holds {:#x} at the first autoloader job, not {:#x} "
                           "of the captured configuration",
                           offset, word(offset), value));
      return false;
    }
  }
  return true;
}

int exchange_buffer_index(std::uint32_t offset) {
  // Two runs of eight registers, each run a stride apart.
  for (const std::uint32_t first : {0u, hw::exchange_primary}) {
    const std::uint32_t base = exchange_buffer_address(first);
    if (offset < base || (offset - base) % hw::exchange_stride != 0) continue;
    const std::uint32_t i = (offset - base) / hw::exchange_stride;
    if (i < hw::exchange_primary) return static_cast<int>(first + i);
  }
  return -1;
}

std::uint32_t exchange_buffer_address(std::uint32_t instance) {
  return hw::exchange_buffer(instance);
}

std::uint32_t exchange_buffer_control(std::uint32_t request_id) {
  return hw::exchange_control(request_id);
}

// The exchange buffers and the CCSR are plain registers to the card; it
// only remembers the CCSR found when the loading configuration first
// appears, so that tests can see it restored.
void SimulatedC600::State::write_exchange(std::uint32_t offset, std::uint32_t value) {
  if (exchange_buffer_index(offset) >= 0 &&
      value == exchange_buffer_control(hw::exchange_loading_request) && !ccsr_before_loading) {
    ccsr_before_loading = word(hw::ccsr);
    release.guard_seen = true;
  }
  word(offset) = value;
}

bool SimulatedC600::State::loading_configuration_ok() {
  for (std::uint32_t i = 0; i < hw::exchange_buffers; ++i) {
    const std::uint32_t expected = i < hw::exchange_primary
                                       ? exchange_buffer_control(0)
                                       : exchange_buffer_control(hw::exchange_loading_request);
    const std::uint32_t held = word(exchange_buffer_address(i));
    if (held != expected) {
      diagnose(fmt::format("exchange buffer {} holds {:#x}, not {:#x} of the loading configuration",
                           i, held, expected));
      return false;
    }
  }
  const std::uint32_t ccsr = word(hw::ccsr);
  if (ccsr & hw::ccsr_loading_clear) {
    diagnose(fmt::format("CCSR holds {:#x}: bits {:#x} must be clear while tiles load", ccsr,
                         hw::ccsr_loading_clear));
    return false;
  }
  return true;
}

}  // namespace ipu_sim
