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

#include "ipu_sim/hardware.hpp"
#include "tile_debug.hpp"

namespace ipu_sim {

namespace {

constexpr std::uint32_t tdi_error_running = 1;
constexpr std::uint32_t tdi_error_unprepared = 2;
constexpr std::uint32_t tdi_error_no_context = 3;
constexpr std::uint32_t tdi_error_exception = 4;

ipu_isa::TileContext& debug_context(Tile& t, std::uint32_t context) {
  if (context == 0) return t.context;
  if (!t.workers)
    t.workers = std::make_unique<std::array<ipu_isa::TileContext, context_count - 1>>();
  return (*t.workers)[context - 1];
}

void apply_stops(Tile& t) {
  DebugWindow& w = t.debug;
  for (std::uint32_t c = 0; c < context_count; ++c) {
    const std::uint32_t bit = 1u << c;
    if (!(w.pending_stops & bit)) continue;
    const std::uint32_t state = context_state(t, c);
    // A context that already stopped or trapped stays as it is.
    if (state != hw::tdi::state_stopped && state != hw::tdi::state_trapped) w.stopped |= bit;
  }
  w.pending_stops = 0;
}

// One register of the window: its name, what the host's read and write do,
// and what peek and poke see.
struct DebugRegister {
  std::string_view name;
  std::uint32_t (*read)(TileDebug& debug, Tile& t, std::uint32_t tile, std::uint32_t r);
  void (*write)(TileDebug& debug, Tile& t, std::uint32_t tile, std::uint32_t r,
                std::uint32_t value);
  std::uint32_t (*peek)(const Tile& t, std::uint32_t r);
  void (*poke)(TileArray& tiles, Tile& t, std::uint32_t tile, std::uint32_t r, std::uint32_t value);
};

// Registers without behaviour hold what was last written.
std::uint32_t read_raw(TileDebug&, Tile& t, std::uint32_t, std::uint32_t r) {
  return t.debug.raw[r];
}
std::uint32_t peek_raw(const Tile& t, std::uint32_t r) { return t.debug.raw[r]; }
void poke_raw(TileArray&, Tile& t, std::uint32_t, std::uint32_t r, std::uint32_t value) {
  t.debug.raw[r] = value;
}
void write_read_only(TileDebug& debug, Tile&, std::uint32_t tile, std::uint32_t r, std::uint32_t) {
  debug.unknown(tile, r, "write to read-only");
}

// A register the window does not have: a host access the card does not
// know, which still keeps what was written.
constexpr DebugRegister no_register{
    "",
    [](TileDebug& debug, Tile& t, std::uint32_t tile, std::uint32_t r) {
      debug.unknown(tile, r, "read of unknown");
      return t.debug.raw[r];
    },
    [](TileDebug& debug, Tile& t, std::uint32_t tile, std::uint32_t r, std::uint32_t value) {
      debug.unknown(tile, r, "write to unknown");
      t.debug.raw[r] = value;
    },
    peek_raw, poke_raw};

// The window's registers by number, as the map above lists them.
constexpr std::array<DebugRegister, hw::tile_debug_stride / 4> debug_registers{{
    {"context states",
     [](TileDebug& debug, Tile& t, std::uint32_t, std::uint32_t) { return debug.read_states(t); },
     write_read_only, [](const Tile& t, std::uint32_t) { return context_states(t); },
     [](TileArray& tiles, Tile&, std::uint32_t tile, std::uint32_t, std::uint32_t value) {
       for (std::uint32_t c = 0; c < context_count; ++c) {
         tiles.set_context_state(tile, c,
                                 (value >> (hw::tdi::state_bits * c)) & hw::tdi::state_mask);
       }
     }},
    {"stop mask",
     [](TileDebug&, Tile& t, std::uint32_t, std::uint32_t) { return t.debug.stop_mask; },
     [](TileDebug& debug, Tile& t, std::uint32_t, std::uint32_t, std::uint32_t value) {
       debug.write_stop_mask(t, value);
     },
     [](const Tile& t, std::uint32_t) { return t.debug.stop_mask; },
     [](TileArray&, Tile& t, std::uint32_t, std::uint32_t, std::uint32_t value) {
       t.debug.stop_mask = value;
     }},
    no_register,
    {"TDI instruction", read_raw,
     [](TileDebug& debug, Tile& t, std::uint32_t tile, std::uint32_t r, std::uint32_t value) {
       t.debug.raw[r] = value;
       debug.issue(t, tile, value);
     },
     peek_raw, poke_raw},
    {"TDI context",
     [](TileDebug&, Tile& t, std::uint32_t, std::uint32_t) { return t.debug.tdi_context; },
     [](TileDebug&, Tile& t, std::uint32_t, std::uint32_t, std::uint32_t value) {
       t.debug.tdi_context = value;
     },
     [](const Tile& t, std::uint32_t) { return t.debug.tdi_context; },
     [](TileArray&, Tile& t, std::uint32_t, std::uint32_t, std::uint32_t value) {
       t.debug.tdi_context = value;
     }},
    no_register,
    {"release", read_raw,
     [](TileDebug& debug, Tile& t, std::uint32_t tile, std::uint32_t r, std::uint32_t value) {
       t.debug.raw[r] = value;
       debug.write_release(t, tile, value);
     },
     peek_raw, poke_raw},
    {"TDI data", [](TileDebug&, Tile& t, std::uint32_t, std::uint32_t) { return debug_data(t); },
     write_read_only, [](const Tile& t, std::uint32_t) { return debug_data(t); },
     [](TileArray&, Tile& t, std::uint32_t, std::uint32_t, std::uint32_t value) {
       t.context.control[ipu_isa::debug_data_register] = value;
     }},
    {"TDI status",
     [](TileDebug& debug, Tile& t, std::uint32_t, std::uint32_t) { return debug.read_status(t); },
     write_read_only,
     [](const Tile& t, std::uint32_t) {
       return t.debug.tdi_status | (t.debug.tdi_busy ? hw::tdi::status_busy : 0);
     },
     [](TileArray&, Tile& t, std::uint32_t, std::uint32_t, std::uint32_t value) {
       t.debug.tdi_status = value & hw::tdi::status_error;
       t.debug.tdi_busy = (value & hw::tdi::status_busy) != 0;
     }},
    {"TDI prepare", read_raw,
     [](TileDebug& debug, Tile& t, std::uint32_t tile, std::uint32_t r, std::uint32_t value) {
       t.debug.raw[r] = value;
       debug.write_prepare(t, tile, value);
     },
     peek_raw, poke_raw},
    no_register,
    no_register,
    no_register,
    no_register,
    no_register,
    no_register,
}};
static_assert(hw::tdi::context_states == 0 && hw::tdi::stop_mask == 1 &&
              hw::tdi::instruction == 3 && hw::tdi::context == 4 && hw::tdi::release == 6 &&
              hw::tdi::data == 7 && hw::tdi::status == 8 && hw::tdi::prepare == 9);

}  // namespace

std::uint32_t context_state(const Tile& t, std::uint32_t context) {
  if (t.debug.stopped & (1u << context)) return hw::tdi::state_stopped;
  if (context == 0) return static_cast<std::uint32_t>(t.context.state);
  return t.states[context];
}

std::uint32_t context_states(const Tile& t) {
  std::uint32_t word = 0;
  for (std::uint32_t c = 0; c < context_count; ++c) {
    word |= context_state(t, c) << (hw::tdi::state_bits * c);
  }
  return word;
}

std::uint32_t debug_data(const Tile& t) {
  const std::uint32_t c = t.debug.tdi_context;
  if (c == 0 || c >= context_count || !t.workers) {
    return t.context.control[ipu_isa::debug_data_register];
  }
  return (*t.workers)[c - 1].control[ipu_isa::debug_data_register];
}

std::uint32_t TileDebug::read(std::uint32_t tile, std::uint32_t r) {
  return debug_registers[r].read(*this, tiles_.at(tile), tile, r);
}

void TileDebug::write(std::uint32_t tile, std::uint32_t r, std::uint32_t value) {
  debug_registers[r].write(*this, tiles_.at(tile), tile, r, value);
}

std::uint32_t TileDebug::peek(std::uint32_t tile, std::uint32_t r) const {
  return debug_registers[r].peek(tiles_.view(tile), r);
}

void TileDebug::poke(std::uint32_t tile, std::uint32_t r, std::uint32_t value) {
  debug_registers[r].poke(tiles_, tiles_.at(tile), tile, r, value);
}

void TileDebug::unknown(std::uint32_t tile, std::uint32_t r, const char* access) {
  card_.unknown(hw::tile_debug(tile, r),
                fmt::format("{} debug register {} of tile {}", access, r, tile));
}

std::uint32_t TileDebug::read_states(Tile& t) {
  DebugWindow& w = t.debug;
  if (w.pending_stops != 0 && card_.faults.context_never_stops) card_.fired();
  if (w.pending_stops != 0 && !card_.faults.context_never_stops) {
    if (w.stop_reads_left == 0) {
      apply_stops(t);
    } else {
      --w.stop_reads_left;
    }
  }
  const std::uint32_t word = context_states(t);
  if (card_.faults.state_after_trap && t.started && !t.trap_seen &&
      t.context.state == ipu_isa::ContextState::Trapped) {
    // This read still sees the trap; from the next one on the context is in
    // the fault's state (a context that something restarted or stopped).
    t.trap_seen = true;
    card_.fired();
    t.context.state =
        static_cast<ipu_isa::ContextState>(*card_.faults.state_after_trap & hw::tdi::state_mask);
  }
  return word;
}

void TileDebug::write_stop_mask(Tile& t, std::uint32_t value) {
  DebugWindow& w = t.debug;
  const std::uint32_t raised = value & ~w.stop_mask;
  const std::uint32_t cleared = w.stop_mask & ~value;
  w.stop_mask = value;
  // Bits 16 to 31 name no context of this tile; they are kept, not acted on.
  const std::uint32_t contexts = (1u << context_count) - 1;
  w.pending_stops |= raised & contexts;
  w.pending_stops &= ~cleared;
  if (w.pending_stops != 0) {
    w.stop_reads_left = card_.latencies.stop_reads;
    if (w.stop_reads_left == 0 && !card_.faults.context_never_stops) apply_stops(t);
  }
  for (std::uint32_t c = 0; c < context_count; ++c) {
    const std::uint32_t bit = 1u << c;
    // Clearing the bit lets the context go on in the state it had; the
    // host then acknowledges through the release register.
    if ((cleared & bit) && (w.stopped & bit)) {
      w.stopped &= ~bit;
      w.awaiting_release |= bit;
    }
  }
}

void TileDebug::check_left() {
  tiles_.for_each_created([&](std::uint32_t tile, const Tile& t) {
    const DebugWindow& w = t.debug;
    for (std::uint32_t c = 0; c < context_count; ++c) {
      const std::uint32_t bit = 1u << c;
      if (w.stop_mask & bit) {
        card_.diagnose_release(
            fmt::format("device closed with tile {} context {} left stopped by the host", tile, c));
      } else if (w.awaiting_release & bit) {
        card_.diagnose_release(fmt::format(
            "device closed with tile {} context {} let go without its release written", tile, c));
      }
    }
  });
}

void TileDebug::write_release(Tile& t, std::uint32_t tile, std::uint32_t value) {
  DebugWindow& w = t.debug;
  for (std::uint32_t c = 0; c < 32; ++c) {
    const std::uint32_t bit = 1u << c;
    if (!(value & bit)) continue;
    if (w.awaiting_release & bit) {
      w.awaiting_release &= ~bit;
    } else {
      card_.diagnose(fmt::format(
          "tile {} release register written for context {}, which no stop request held", tile, c));
    }
  }
}

void TileDebug::issue(Tile& t, std::uint32_t tile, std::uint32_t word) {
  DebugWindow& w = t.debug;
  if (w.tdi_busy) {
    card_.diagnose(fmt::format("tile {} TDI instruction {:#010x} issued while the last one is busy",
                               tile, word));
    return;
  }
  std::uint32_t error = 0;
  const std::uint32_t context = w.tdi_context;
  if (!w.tdi_prepared) {
    card_.diagnose(fmt::format("tile {} TDI instruction {:#010x} issued without writing {} to "
                               "debug register {}",
                               tile, word, hw::tdi::prepare_value, hw::tdi::prepare));
    error = tdi_error_unprepared;
  } else if (context >= context_count) {
    card_.diagnose(fmt::format("tile {} TDI context {} does not exist", tile, context));
    error = tdi_error_no_context;
  } else if (context_state(t, context) ==
             static_cast<std::uint32_t>(ipu_isa::ContextState::Running)) {
    card_.diagnose(
        fmt::format("tile {} TDI instruction {:#010x} in running context {}", tile, word, context));
    error = tdi_error_running;
  } else {
    const ipu_isa::DebugResult result =
        ipu_isa::execute_debug(debug_context(t, context), t.memory, word);
    if (!result.ok) {
      card_.diagnose(fmt::format("tile {} TDI instruction {:#010x} raised {}", tile, word,
                                 ipu_isa::architecture_name(result.exception)));
      error = tdi_error_exception;
    }
  }
  if (card_.faults.tdi_error) {
    error = *card_.faults.tdi_error & hw::tdi::status_error;
    card_.fired();
  }
  w.tdi_prepared = false;
  w.tdi_status = error;
  w.tdi_busy = true;
  w.tdi_busy_reads_left = card_.latencies.tdi_busy_reads;
}

void TileDebug::write_prepare(Tile& t, std::uint32_t tile, std::uint32_t value) {
  t.debug.tdi_prepared = value == hw::tdi::prepare_value;
  if (!t.debug.tdi_prepared) {
    card_.diagnose(fmt::format("tile {} TDI prepare register written with {}, not {}", tile, value,
                               hw::tdi::prepare_value));
  }
}

std::uint32_t TileDebug::read_status(Tile& t) {
  DebugWindow& w = t.debug;
  if (w.tdi_busy && !card_.faults.tdi_stays_busy) {
    if (w.tdi_busy_reads_left == 0) {
      w.tdi_busy = false;
    } else {
      --w.tdi_busy_reads_left;
    }
  }
  if (card_.faults.tdi_stays_busy && w.tdi_busy) {
    card_.fired();
    return w.tdi_status | hw::tdi::status_busy;
  }
  return w.tdi_status | (w.tdi_busy ? hw::tdi::status_busy : 0);
}

}  // namespace ipu_sim
