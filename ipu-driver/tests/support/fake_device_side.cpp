/*
 * Plays the card behind the fake's register window through two hooks. The write hook keeps what
 * the host last asked for: the marks, the autoloader job and the stop masks. The read hook turns
 * that state, and the test's script, into what the host sees. The hooks hold a pointer to this
 * object, so it must outlive every register access made through the fake.
 */
#include "fake_device_side.hpp"

#include "ipu_driver/registers.hpp"

namespace ipu_driver_test {

namespace reg = ipu_driver::reg;
namespace tdi = ipu_driver::reg::tdi;

namespace {

// Register r of a tile's debug window at `offset`, and the tile; nothing
// outside the windows.
struct DebugRegister {
  support::PhysicalTile tile{0};
  std::uint32_t r = 0;
};
std::optional<DebugRegister> debug_register(ipu_driver::RegisterOffset offset) {
  if (offset.number() < reg::tile_debug_base) return std::nullopt;
  const std::uint32_t relative = offset.number() - reg::tile_debug_base;
  // The quotient by the stride is the tile; the remainder, in registers, is the number within its
  // window.
  return DebugRegister{support::PhysicalTile{relative / reg::tile_debug_stride},
                       relative % reg::tile_debug_stride / reg::tile_debug_register_size};
}

// The context-state register of `tile`, in the fake's window.
ipu_driver::RegisterOffset states_of(support::PhysicalTile tile) {
  return ipu_driver::RegisterOffset(
      static_cast<std::uint32_t>(reg::tile_debug(tile, tdi::context_states)));
}

}  // namespace

FakeDeviceSide::FakeDeviceSide(FakePlatform& fake) : fake_(fake) {
  fake.on_write = [this](ipu_driver::RegisterOffset offset, std::uint32_t value) {
    return written(offset, value);
  };
  fake.on_read = [this](ipu_driver::RegisterOffset offset, std::uint32_t stored) {
    return read(offset, stored);
  };
}

const std::uint8_t* FakeDeviceSide::buffer() const {
  // Throws std::out_of_range while no buffer has been attached.
  return reinterpret_cast<const std::uint8_t*>(fake_.attached.at(0).address);
}

void FakeDeviceSide::set_context_state(support::PhysicalTile tile, std::uint32_t context,
                                       std::uint32_t state) {
  // A new entry starts zeroed, so contexts the test never set have state 0.
  auto [it, fresh] = states_.try_emplace(tile.number());
  it->second[context] = static_cast<std::uint8_t>(state);
  std::uint32_t& states = fake_.reg(states_of(tile));
  // Two bits per context: context 3 in state 2 clears bits 6 and 7, then sets 0x80.
  states = (states & ~(3u << (2 * context))) | (state & 3u) << (2 * context);
}

bool FakeDeviceSide::written(ipu_driver::RegisterOffset offset, std::uint32_t value) {
  if (offset == reg::hsp_mark && value != 0) {
    marks.push_back(value);
    if (on_mark) on_mark(value);
    // With 1, the first read still returns the mark and the second returns 0; -1 leaves the mark
    // standing.
    pending_reads_ = marks.size() - 1 == silent_mark ? -1 : 1;
  }
  if (offset == reg::autoloader_descriptor) {
    // Job 2's descriptor carries 0x209C000; job 1's only its bit 25.
    job_ = (value & 0x9C000) == 0x9C000 ? 2 : 1;
  }
  const std::optional<DebugRegister> debug = debug_register(offset);
  if (debug && debug->r == tdi::stop_mask.number() && !never_stops) {
    if (auto it = states_.find(debug->tile.number()); it != states_.end()) {
      // A context stops while its stop bit is set, and then resumes the
      // state it had.
      std::uint32_t states = 0;
      // Rebuilt from the contexts' own states, not from the register, so clearing a mask bit
      // brings the old state back.
      for (std::uint32_t c = 0; c < it->second.size(); ++c) {
        const std::uint32_t state = (value >> c & 1) ? tdi::state_stopped : it->second[c];
        states |= state << (2 * c);
      }
      fake_.reg(states_of(debug->tile)) = states;
    }
  }
  // The fake stores the value, which is how a later read finds the mark.
  return true;
}

std::uint32_t FakeDeviceSide::read(ipu_driver::RegisterOffset offset, std::uint32_t stored) {
  // Comes first, so a kept mark register never advances the countdown.
  if (auto it = kept.find(offset); it != kept.end()) return it->second;
  if (offset == reg::autoloader_control) {
    return stuck_job == job_ ? stored : stored & ~reg::autoloader_busy;
  }
  // The decrement comes last in the condition, so only reads of a pending mark count.
  if (offset == reg::hsp_mark && stored != 0 && pending_reads_ >= 0 && pending_reads_-- == 0) {
    // Set directly in the window, past the hooks. This read returns 0 even if the register is
    // raised to 1; the next one shows it.
    fake_.reg(reg::hsp_mark) = marks.size() - 1 == raised_after ? 1 : 0;
    return 0;
  }
  if (const std::optional<DebugRegister> debug = debug_register(offset);
      debug && debug->r == tdi::status.number() && tdi_status) {
    return *tdi_status;
  }
  return stored;
}

}  // namespace ipu_driver_test
