// Compiled, never run, by the device_numbers_swap_* tests. With DEVICE_SWAP
// naming a case, that call passes a number of one kind where another is
// expected (a value for a register offset, a value for a debug register, a
// logical tile for a physical one), which must not compile. Without it every
// call is right and the file compiles: the control.

#include <chrono>
#include <cstdint>

#include "ipu_driver/device.hpp"
#include "ipu_driver/registers.hpp"
#include "support/tile.hpp"

#ifndef DEVICE_SWAP
#define DEVICE_SWAP 0
#endif
#define DEVICE_SWAP_IS(name) (DEVICE_SWAP == DEVICE_SWAP_##name)
#define DEVICE_SWAP_write_config 1
#define DEVICE_SWAP_read_config 2
#define DEVICE_SWAP_sync_mark 3
#define DEVICE_SWAP_wait_mark 4
#define DEVICE_SWAP_debug_register 5
#define DEVICE_SWAP_debug_tile 6
#define DEVICE_SWAP_context_tile 7

namespace {

namespace reg = ipu_driver::reg;

[[maybe_unused]] bool every_call(const ipu_driver::Device& device) {
  const std::uint32_t value = 0x800;
  const std::uint32_t mark = 1;
  const support::PhysicalTile tile{64};
  const support::LogicalTile logical{2};
  bool done = true;

#if DEVICE_SWAP_IS(write_config)
  done &= device.write_config(value, reg::loader_setup).has_value();
#else
  done &= device.write_config(reg::loader_setup, value).has_value();
#endif

#if DEVICE_SWAP_IS(read_config)
  done &= device.read_config(value).has_value();
#else
  done &= device.read_config(reg::loader_setup).has_value();
#endif

#if DEVICE_SWAP_IS(sync_mark)
  done &= device.write_sync_mark(mark, reg::hsp_mark).has_value();
#else
  done &= device.write_sync_mark(reg::hsp_mark, mark).has_value();
#endif

#if DEVICE_SWAP_IS(wait_mark)
  done &= device.wait_mark(mark, 0, std::chrono::seconds(1)).has_value();
#else
  done &= device.wait_mark(reg::hsp_mark, 0, std::chrono::seconds(1)).has_value();
#endif

#if DEVICE_SWAP_IS(debug_register)
  done &= device.write_tile_debug(tile, reg::tdi::prepare_value, reg::tdi::prepare).has_value();
#else
  done &= device.write_tile_debug(tile, reg::tdi::prepare, reg::tdi::prepare_value).has_value();
#endif

#if DEVICE_SWAP_IS(debug_tile)
  done &= device.read_tile_debug(logical, reg::tdi::status).has_value();
#else
  done &= device.read_tile_debug(tile, reg::tdi::status).has_value();
#endif

#if DEVICE_SWAP_IS(context_tile)
  done &= device.read_tile_context_status(logical, 0).has_value();
#else
  done &= device.read_tile_context_status(tile, 0).has_value();
#endif
  (void)logical;
  return done;
}

}  // namespace
