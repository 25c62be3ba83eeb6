#pragma once
// The per-tile debug windows and the tile debug interface (TDI), one block
// over every tile's debug window. Register r of tile t sits at
// 0x30000 + 64t + 4r; the window's registers are declared in
// tile_debug.cpp as a table of name, read and write handlers and the
// side-effect free view tests use.

#include <cstdint>

#include "card_context.hpp"
#include "tiles.hpp"

namespace ipu_sim {

class TileDebug {
 public:
  TileDebug(CardContext& card, TileArray& tiles) : card_(card), tiles_(tiles) {}

  // The host's accesses to register r of tile t.
  [[nodiscard]] std::uint32_t read(std::uint32_t tile, std::uint32_t r);
  void write(std::uint32_t tile, std::uint32_t r, std::uint32_t value);
  // The same registers without side effects, for tests.
  [[nodiscard]] std::uint32_t peek(std::uint32_t tile, std::uint32_t r) const;
  void poke(std::uint32_t tile, std::uint32_t r, std::uint32_t value);

  // At the close: each context the host stopped through the debug window
  // and did not release (its stop bit still set, or cleared without the
  // release register written), in tile and context order, as a release
  // violation.
  void check_left();

  // The register handlers (see the table in tile_debug.cpp).
  [[nodiscard]] std::uint32_t read_states(Tile& t);
  void write_stop_mask(Tile& t, std::uint32_t value);
  void write_release(Tile& t, std::uint32_t tile, std::uint32_t value);
  void issue(Tile& t, std::uint32_t tile, std::uint32_t word);
  void write_prepare(Tile& t, std::uint32_t tile, std::uint32_t value);
  [[nodiscard]] std::uint32_t read_status(Tile& t);
  // A register the window does not have.
  void unknown(std::uint32_t tile, std::uint32_t r, const char* access);

  [[nodiscard]] TileArray& tiles() { return tiles_; }

 private:
  CardContext& card_;
  TileArray& tiles_;
};

// The 2-bit state context `context` of `t` shows now.
[[nodiscard]] std::uint32_t context_state(const Tile& t, std::uint32_t context);
// The context-state register's content: 2 bits per context.
[[nodiscard]] std::uint32_t context_states(const Tile& t);
// What the data register shows: what the last instruction's context moved
// out through control register 0x70.
[[nodiscard]] std::uint32_t debug_data(const Tile& t);

}  // namespace ipu_sim
