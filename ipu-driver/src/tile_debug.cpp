// Tile debug access: each tile's window of debug registers, and single
// instructions run on a stopped context through the tile debug interface
// (TDI). Both polls spin without sleeping: an instruction or a stop takes
// microseconds, and the 100 ms bound only catches a tile that never answers.

#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "deadline.hpp"
#include "ipu_driver/device.hpp"
#include "ipu_driver/registers.hpp"

namespace ipu_driver {

namespace {

constexpr std::chrono::milliseconds tdi_timeout{100};
constexpr std::chrono::milliseconds stop_timeout{100};

bool is_stopped(std::uint32_t state) {
  return state == reg::tdi::state_stopped || state == reg::tdi::state_trapped;
}

DriverError context_out_of_range() { return DriverError::invalid("tile context out of range"); }

// The window offset, worked out in 64 bits so that a huge tile or register
// number cannot wrap around into another tile's window. One beyond the
// configuration space is refused with check_offset's text before it is
// narrowed; the alignment is check_offset's.
std::expected<RegisterOffset, DriverError> debug_offset(support::PhysicalTile tile,
                                                        TileDebugRegister debug_register) {
  const std::uint64_t offset = reg::tile_debug(tile, debug_register);
  if (offset > reg::config_last_offset) {
    return std::unexpected(DriverError::invalid(fmt::format("configuration offset {:#x}", offset)));
  }
  return RegisterOffset(static_cast<std::uint32_t>(offset));
}

}  // namespace

std::expected<std::uint32_t, DriverError> Device::read_tile_debug(
    support::PhysicalTile tile, TileDebugRegister debug_register) const {
  auto offset = debug_offset(tile, debug_register);
  if (!offset) return std::unexpected(std::move(offset.error()));
  return read_config(*offset);
}

std::expected<void, DriverError> Device::write_tile_debug(support::PhysicalTile tile,
                                                          TileDebugRegister debug_register,
                                                          std::uint32_t value) const {
  auto offset = debug_offset(tile, debug_register);
  if (!offset) return std::unexpected(std::move(offset.error()));
  return write_config(*offset, value);
}

std::expected<std::uint32_t, DriverError> Device::tile_context_state(support::PhysicalTile tile,
                                                                     std::uint32_t context) const {
  // Register 0 holds sixteen 2-bit fields; a larger context has no state and
  // shifting by 32 or more would be undefined.
  if (context >= reg::tdi::state_fields) return std::unexpected(context_out_of_range());
  auto states = read_tile_debug(tile, reg::tdi::context_states);
  if (!states) return states;
  return (*states >> (reg::tdi::state_bits * context)) & reg::tdi::state_mask;
}

std::expected<void, DriverError> Device::execute_tile_instruction(support::PhysicalTile tile,
                                                                  std::uint32_t context,
                                                                  std::uint32_t instruction) const {
  if (auto r = write_tile_debug(tile, reg::tdi::prepare, reg::tdi::prepare_value); !r) return r;
  if (auto r = write_tile_debug(tile, reg::tdi::context, context); !r) return r;
  if (auto r = write_tile_debug(tile, reg::tdi::instruction, instruction); !r) return r;
  const std::chrono::nanoseconds deadline = detail::deadline_after(platform_->now(), tdi_timeout);
  while (true) {
    auto status = read_tile_debug(tile, reg::tdi::status);
    if (!status) return std::unexpected(std::move(status.error()));
    if ((*status & reg::tdi::status_busy) != 0) {
      if (platform_->now() >= deadline) {
        return std::unexpected(DriverError::timeout("TDI instruction"));
      }
      continue;
    }
    if ((*status & reg::tdi::status_error_mask) != 0) {
      return std::unexpected(
          DriverError::invalid(fmt::format("TDI instruction failed with status {:#x}", *status)));
    }
    return {};
  }
}

std::expected<std::uint32_t, DriverError> Device::with_tile_context(
    support::PhysicalTile tile, std::uint32_t context, bool zero_is_stopped,
    const TileOperation& operation) const {
  // The stop mask has a bit per context but the state register only sixteen
  // fields: a context without a state field cannot be seen to stop. Refused
  // before any register is touched.
  if (context >= reg::tdi::state_fields) return std::unexpected(context_out_of_range());
  const std::uint32_t mask = std::uint32_t{1} << context;

  auto saved = read_tile_debug(tile, reg::tdi::stop_mask);
  if (!saved) return saved;
  auto state = tile_context_state(tile, context);
  if (!state) return state;
  const bool already_stopped = is_stopped(*state) || (*state == 0 && zero_is_stopped);

  if (!already_stopped) {
    if (auto r = write_tile_debug(tile, reg::tdi::stop_mask, *saved | mask); !r) {
      return std::unexpected(std::move(r.error()));
    }
    const std::chrono::nanoseconds deadline =
        detail::deadline_after(platform_->now(), stop_timeout);
    while (true) {
      auto now_state = tile_context_state(tile, context);
      if (!now_state) return now_state;
      if (is_stopped(*now_state)) break;
      if (platform_->now() >= deadline) {
        return std::unexpected(DriverError::timeout("stopping tile context"));
      }
    }
  }

  std::expected<std::uint32_t, DriverError> result = operation();

  if (!already_stopped) {
    if (auto r = write_tile_debug(tile, reg::tdi::stop_mask, *saved); !r) {
      return std::unexpected(std::move(r.error()));
    }
    if ((*saved & mask) == 0) {
      if (auto r = write_tile_debug(tile, reg::tdi::release, mask); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
  }
  return result;
}

std::expected<std::uint32_t, DriverError> Device::with_stopped_tile_context(
    support::PhysicalTile tile, std::uint32_t context, const TileOperation& operation) const {
  return with_tile_context(tile, context, false, operation);
}

namespace {

// `get $m0, csr` then `put $dbgdata, $m0`: the value lands in register 7.
std::expected<std::uint32_t, DriverError> read_through_tdi(const Device& device,
                                                           support::PhysicalTile tile,
                                                           std::uint32_t context,
                                                           std::uint32_t get_word) {
  return device.with_stopped_tile_context(
      tile, context, [&]() -> std::expected<std::uint32_t, DriverError> {
        if (auto r = device.execute_tile_instruction(tile, context, get_word); !r) {
          return std::unexpected(std::move(r.error()));
        }
        if (auto r = device.execute_tile_instruction(tile, context, reg::tdi::put_debug_data); !r) {
          return std::unexpected(std::move(r.error()));
        }
        return device.read_tile_debug(tile, reg::tdi::data);
      });
}

}  // namespace

std::expected<std::uint32_t, DriverError> Device::read_tile_context_status(
    support::PhysicalTile tile, std::uint32_t context) const {
  if (context > reg::tdi::status_context_max) return std::unexpected(context_out_of_range());
  return read_through_tdi(*this, tile, context, reg::tdi::get_status);
}

std::expected<std::uint32_t, DriverError> Device::read_tile_program_counter(
    support::PhysicalTile tile, std::uint32_t context) const {
  return read_through_tdi(*this, tile, context, reg::tdi::get_program_counter);
}

}  // namespace ipu_driver
