// The per-tile debug windows and the tile debug interface (TDI).
//
// Register r of tile t sits at 0x30000 + 64t + 4r:
//   0  context states, read only: 2 bits per context
//   1  stop mask: a bit set asks that context to stop; the context shows
//      state 2 until the bit is cleared again, then returns to its state
//   3  TDI instruction: writing it runs the word in the context of register 4
//   4  TDI context
//   6  release: the host writes bit c after it let context c run again
//   7  TDI data: what the last instruction moved to control register 0x70
//   8  TDI status: bit 3 busy, bits 2..0 the error code of the last word
//   9  TDI prepare: must be written with 6 before each instruction
//
// TDI error codes: 1 the context is running, 2 the interface was not
// prepared, 3 no such context, 4 the word raised an exception. Contexts 1 to
// 15 run nothing in the model: their pc and status read as 0.

#include <algorithm>

#include <fmt/format.h>

#include "tiles.hpp"

namespace ipu_sim {


namespace {

constexpr std::uint32_t tdi_error_running = 1;
constexpr std::uint32_t tdi_error_unprepared = 2;
constexpr std::uint32_t tdi_error_no_context = 3;
constexpr std::uint32_t tdi_error_exception = 4;

}  // namespace

TileArray::TileArray(std::uint32_t count)
    : pages_(std::size_t{count} * ipu_isa::TileMemory::source_pages),
      slots_(std::size_t{count} * sizeof(Tile)),
      tiles_(count, nullptr),
      pending_boot_(count, 0),
      image_ends_(count, 0) {}

TileArray::~TileArray() { clear(); }

TileArray::Tile& TileArray::at(std::uint32_t tile) { return touch(tile); }

const TileArray::Tile& TileArray::view(std::uint32_t tile) const {
  static const Tile untouched;
  if (pending_boot_[tile] != 0) return touch(tile);
  const Tile* t = tiles_[tile];
  return t != nullptr ? *t : untouched;
}

TileArray::Tile& TileArray::touch(std::uint32_t tile) const {
  Tile*& t = tiles_[tile];
  if (t == nullptr) {
    t = new (slots_.data() + std::size_t{tile} * sizeof(Tile)) Tile(&pages_);
    created_.push_back(tile);
  }
  if (const std::uint32_t placement = pending_boot_[tile]; placement != 0) {
    pending_boot_[tile] = 0;
    boot(*t, placements_[placement - 1]);
    image_ends_[tile] = 0;
  }
  return *t;
}

std::uint32_t TileArray::state_of(const Tile& t, std::uint32_t context) const {
  if (t.stopped & (1u << context)) return hw::tdi::state_stopped;
  if (context == 0) return static_cast<std::uint32_t>(t.context.state);
  return t.states[context];
}

ipu_isa::TileContext& TileArray::debug_context(Tile& t, std::uint32_t context) {
  if (context == 0) return t.context;
  if (!t.workers)
    t.workers = std::make_unique<std::array<ipu_isa::TileContext, context_count - 1>>();
  return (*t.workers)[context - 1];
}

std::uint32_t TileArray::data_of(const Tile& t) const {
  // The data register shows what the last instruction's context moved out.
  const std::uint32_t c = t.tdi_context;
  if (c == 0 || c >= context_count || !t.workers) {
    return t.context.control[ipu_isa::debug_data_register];
  }
  return (*t.workers)[c - 1].control[ipu_isa::debug_data_register];
}

std::uint32_t TileArray::states_word(const Tile& t) const {
  std::uint32_t word = 0;
  for (std::uint32_t c = 0; c < context_count; ++c) {
    word |= state_of(t, c) << (hw::tdi::state_bits * c);
  }
  return word;
}

void TileArray::apply_stops(Tile& t) {
  for (std::uint32_t c = 0; c < context_count; ++c) {
    const std::uint32_t bit = 1u << c;
    if (!(t.pending_stops & bit)) continue;
    const std::uint32_t state = state_of(t, c);
    // A context that already stopped or trapped stays as it is.
    if (state != hw::tdi::state_stopped && state != hw::tdi::state_trapped) t.stopped |= bit;
  }
  t.pending_stops = 0;
}

std::uint32_t TileArray::read_states(SimulatedC600::State& card, Tile& t) {
  if (t.pending_stops != 0 && card.faults.context_never_stops) card.fired();
  if (t.pending_stops != 0 && !card.faults.context_never_stops) {
    if (t.stop_reads_left == 0) {
      apply_stops(t);
    } else {
      --t.stop_reads_left;
    }
  }
  const std::uint32_t word = states_word(t);
  if (card.faults.state_after_trap && t.started && !t.trap_seen &&
      t.context.state == ipu_isa::ContextState::Trapped) {
    // This read still sees the trap; from the next one on the context is in
    // the fault's state (a context that something restarted or stopped).
    t.trap_seen = true;
    card.fired();
    t.context.state =
        static_cast<ipu_isa::ContextState>(*card.faults.state_after_trap & hw::tdi::state_mask);
  }
  return word;
}

void TileArray::write_stop_mask(SimulatedC600::State& card, Tile& t, std::uint32_t value) {
  const std::uint32_t raised = value & ~t.stop_mask;
  const std::uint32_t cleared = t.stop_mask & ~value;
  t.stop_mask = value;
  // Bits 16 to 31 name no context of this tile; they are kept, not acted on.
  const std::uint32_t contexts = (1u << context_count) - 1;
  t.pending_stops |= raised & contexts;
  t.pending_stops &= ~cleared;
  if (t.pending_stops != 0) {
    t.stop_reads_left = card.latencies.stop_reads;
    if (t.stop_reads_left == 0 && !card.faults.context_never_stops) apply_stops(t);
  }
  for (std::uint32_t c = 0; c < context_count; ++c) {
    const std::uint32_t bit = 1u << c;
    // Clearing the bit lets the context go on in the state it had; the
    // host then acknowledges through the release register.
    if ((cleared & bit) && (t.stopped & bit)) {
      t.stopped &= ~bit;
      t.awaiting_release |= bit;
    }
  }
}

std::vector<std::string> TileArray::unreleased_contexts() const {
  std::vector<std::string> lines;
  std::vector<std::uint32_t> tiles = created_;
  std::sort(tiles.begin(), tiles.end());
  for (const std::uint32_t tile : tiles) {
    const Tile& t = *tiles_[tile];
    for (std::uint32_t c = 0; c < context_count; ++c) {
      const std::uint32_t bit = 1u << c;
      if (t.stop_mask & bit) {
        lines.push_back(fmt::format("tile {} context {} left stopped by the host", tile, c));
      } else if (t.awaiting_release & bit) {
        lines.push_back(
            fmt::format("tile {} context {} let go without its release written", tile, c));
      }
    }
  }
  return lines;
}

void TileArray::write_release(SimulatedC600::State& card, Tile& t, std::uint32_t tile,
                              std::uint32_t value) {
  for (std::uint32_t c = 0; c < 32; ++c) {
    const std::uint32_t bit = 1u << c;
    if (!(value & bit)) continue;
    if (t.awaiting_release & bit) {
      t.awaiting_release &= ~bit;
    } else {
      card.diagnose(fmt::format(
          "tile {} release register written for context {}, which no stop request held", tile, c));
    }
  }
}

void TileArray::issue(SimulatedC600::State& card, Tile& t, std::uint32_t tile, std::uint32_t word) {
  if (t.tdi_busy) {
    card.diagnose(fmt::format("tile {} TDI instruction {:#010x} issued while the last one is busy",
                              tile, word));
    return;
  }
  std::uint32_t error = 0;
  const std::uint32_t context = t.tdi_context;
  if (!t.tdi_prepared) {
    card.diagnose(fmt::format("tile {} TDI instruction {:#010x} issued without writing {} to "
                              "debug register {}",
                              tile, word, hw::tdi::prepare_value, hw::tdi::prepare));
    error = tdi_error_unprepared;
  } else if (context >= context_count) {
    card.diagnose(fmt::format("tile {} TDI context {} does not exist", tile, context));
    error = tdi_error_no_context;
  } else if (state_of(t, context) == static_cast<std::uint32_t>(ipu_isa::ContextState::Running)) {
    card.diagnose(
        fmt::format("tile {} TDI instruction {:#010x} in running context {}", tile, word, context));
    error = tdi_error_running;
  } else {
    const ipu_isa::DebugResult result =
        ipu_isa::execute_debug(debug_context(t, context), t.memory, word);
    if (!result.ok) {
      card.diagnose(fmt::format("tile {} TDI instruction {:#010x} raised {}", tile, word,
                                ipu_isa::architecture_name(result.exception)));
      error = tdi_error_exception;
    }
  }
  if (card.faults.tdi_error) {
    error = *card.faults.tdi_error & hw::tdi::status_error;
    card.fired();
  }
  t.tdi_prepared = false;
  t.tdi_status = error;
  t.tdi_busy = true;
  t.tdi_busy_reads_left = card.latencies.tdi_busy_reads;
}

std::uint32_t TileArray::read_status(SimulatedC600::State& card, Tile& t) {
  if (t.tdi_busy && !card.faults.tdi_stays_busy) {
    if (t.tdi_busy_reads_left == 0) {
      t.tdi_busy = false;
    } else {
      --t.tdi_busy_reads_left;
    }
  }
  if (card.faults.tdi_stays_busy && t.tdi_busy) {
    card.fired();
    return t.tdi_status | hw::tdi::status_busy;
  }
  return t.tdi_status | (t.tdi_busy ? hw::tdi::status_busy : 0);
}

std::uint32_t TileArray::debug_read(SimulatedC600::State& card, std::uint32_t tile,
                                    std::uint32_t r) {
  Tile& t = at(tile);
  switch (r) {
    case hw::tdi::context_states: return read_states(card, t);
    case hw::tdi::stop_mask: return t.stop_mask;
    case hw::tdi::context: return t.tdi_context;
    case hw::tdi::data: return data_of(t);
    case hw::tdi::status: return read_status(card, t);
    case hw::tdi::instruction:
    case hw::tdi::release:
    case hw::tdi::prepare: return t.raw[r];
    default:
      card.unknown(hw::tile_debug(static_cast<std::uint16_t>(tile), r),
                   fmt::format("read of unknown debug register {} of tile {}", r, tile));
      return t.raw[r];
  }
}

void TileArray::debug_write(SimulatedC600::State& card, std::uint32_t tile, std::uint32_t r,
                            std::uint32_t value) {
  Tile& t = at(tile);
  switch (r) {
    case hw::tdi::context_states:
    case hw::tdi::data:
    case hw::tdi::status:
      card.unknown(hw::tile_debug(static_cast<std::uint16_t>(tile), r),
                   fmt::format("write to read-only debug register {} of tile {}", r, tile));
      return;
    case hw::tdi::stop_mask: write_stop_mask(card, t, value); return;
    case hw::tdi::instruction:
      t.raw[r] = value;
      issue(card, t, tile, value);
      return;
    case hw::tdi::context: t.tdi_context = value; return;
    case hw::tdi::release:
      t.raw[r] = value;
      write_release(card, t, tile, value);
      return;
    case hw::tdi::prepare:
      t.raw[r] = value;
      t.tdi_prepared = value == hw::tdi::prepare_value;
      if (!t.tdi_prepared) {
        card.diagnose(fmt::format("tile {} TDI prepare register written with {}, not {}", tile,
                                  value, hw::tdi::prepare_value));
      }
      return;
    default:
      card.unknown(hw::tile_debug(static_cast<std::uint16_t>(tile), r),
                   fmt::format("write to unknown debug register {} of tile {}", r, tile));
      t.raw[r] = value;
      return;
  }
}

std::uint32_t TileArray::peek(std::uint32_t tile, std::uint32_t r) const {
  const Tile& t = view(tile);
  switch (r) {
    case hw::tdi::context_states: return states_word(t);
    case hw::tdi::stop_mask: return t.stop_mask;
    case hw::tdi::context: return t.tdi_context;
    case hw::tdi::data: return data_of(t);
    case hw::tdi::status: return t.tdi_status | (t.tdi_busy ? hw::tdi::status_busy : 0);
    default: return t.raw[r];
  }
}

void TileArray::poke(std::uint32_t tile, std::uint32_t r, std::uint32_t value) {
  Tile& t = at(tile);
  switch (r) {
    case hw::tdi::context_states:
      for (std::uint32_t c = 0; c < context_count; ++c) {
        set_context_state(tile, c, (value >> (hw::tdi::state_bits * c)) & hw::tdi::state_mask);
      }
      return;
    case hw::tdi::stop_mask: t.stop_mask = value; return;
    case hw::tdi::context: t.tdi_context = value; return;
    case hw::tdi::data: t.context.control[ipu_isa::debug_data_register] = value; return;
    case hw::tdi::status:
      t.tdi_status = value & hw::tdi::status_error;
      t.tdi_busy = (value & hw::tdi::status_busy) != 0;
      return;
    default: t.raw[r] = value; return;
  }
}

void TileArray::set_context_state(std::uint32_t tile, std::uint32_t context, std::uint32_t state) {
  if (tile >= tiles_.size() || context >= context_count) return;
  Tile& t = at(tile);
  state &= hw::tdi::state_mask;
  if (context == 0) {
    t.context.state = static_cast<ipu_isa::ContextState>(state);
  } else {
    t.states[context] = static_cast<std::uint8_t>(state);
  }
}

}  // namespace ipu_sim
