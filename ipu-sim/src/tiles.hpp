#pragma once
// The card's tiles: each has its sparse memory, context 0 run by the tile
// interpreter, the two-bit states of the contexts the model does not run,
// and the state behind its debug window (which tile_debug.hpp drives).

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipu_isa/interpreter.hpp"
#include "ipu_isa/memory.hpp"
#include "ipu_sim/knobs.hpp"
#include "ipu_sim/simulated_c600.hpp"
#include "page_arena.hpp"
#include "reserved_memory.hpp"

namespace ipu_sim {

// What a tile's debug window holds beyond the contexts' own registers.
struct DebugWindow {
  std::uint32_t stop_mask = 0;
  std::uint32_t stopped = 0;        // contexts a stop request holds
  std::uint32_t pending_stops = 0;  // requested, not yet in effect
  std::uint32_t stop_reads_left = 0;
  std::uint32_t awaiting_release = 0;  // let go, the release register not yet written
  std::uint32_t tdi_context = 0;
  std::uint32_t tdi_status = 0;
  std::uint32_t tdi_busy_reads_left = 0;
  bool tdi_busy = false;
  bool tdi_prepared = false;
  std::array<std::uint32_t, 16> raw{};  // registers without behaviour
};

struct Tile {
  Tile() = default;
  explicit Tile(ipu_isa::PageSource* pages) : memory(pages) {}

  ipu_isa::TileMemory memory;
  ipu_isa::TileContext context;  // context 0
  // Contexts 1 to 15 run nothing in the model; their registers exist for
  // the debug interface once it first reaches one of them.
  std::unique_ptr<std::array<ipu_isa::TileContext, context_count - 1>> workers;
  std::array<std::uint8_t, context_count> states{};  // contexts 1 to 15
  DebugWindow debug;
  bool started = false;
  bool trap_seen = false;
  std::uint64_t instructions = 0;
  std::function<void(const ExecutedInstruction&)> hook;
};

class TileArray {
 public:
  explicit TileArray(std::uint32_t count);
  ~TileArray();
  TileArray(const TileArray&) = delete;
  TileArray& operator=(const TileArray&) = delete;

  // Tiles come into being when first touched, booting first if the
  // autoloader placed a bootloader on them since: a card costs only the
  // tiles a run uses. Looking at a tile counts as touching it.
  [[nodiscard]] Tile& at(std::uint32_t tile) { return touch(tile); }
  [[nodiscard]] const Tile& view(std::uint32_t tile) const;
  // Calls `visit` with each tile that came into being, in ascending order,
  // as it is (a boot still to come does not happen).
  void for_each_created(const std::function<void(std::uint32_t, const Tile&)>& visit) const;

  // Sets the state of a context the tile model does not run (1 to 15), or
  // of context 0 before the application starts.
  void set_context_state(std::uint32_t tile, std::uint32_t context, std::uint32_t state);

  // The device side of the load.
  // The autoloader boots tiles 0 .. count - 1 with the bootloader. A tile
  // boots when it is next touched, so that placing the bootloader on 1472
  // tiles costs nothing until the load reaches them.
  void place_bootloader(std::uint32_t count, std::span<const std::uint8_t> bytes);
  void load(std::uint32_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes);
  void set_image_end(std::uint32_t tile, std::uint32_t end);
  // Starts context 0 of each of `tiles` (ascending) at `entry` and runs it
  // up to `budget` instructions, in tile order, so that trace hooks see the
  // tiles in that order; the tile faults of `faults` take effect.
  void start(std::span<const std::uint32_t> tiles, std::uint32_t entry, std::uint64_t budget,
             const Faults& faults);

  [[nodiscard]] std::optional<TileRun> run_result(std::uint32_t tile) const;
  [[nodiscard]] std::vector<std::uint8_t> dump(std::uint32_t tile) const;
  [[nodiscard]] std::vector<std::uint8_t> read(std::uint32_t tile, std::uint32_t address,
                                               std::uint32_t length) const;
  void set_hook(std::uint32_t tile, std::function<void(const ExecutedInstruction&)> hook);
  // Every tile as before it was first touched.
  void clear();

 private:
  [[nodiscard]] Tile& touch(std::uint32_t tile) const;
  static void boot(Tile& t, std::span<const std::uint8_t> bootloader);

  // The tiles' pages, and room for every tile, made in place when it comes
  // into being: one mapping each instead of an allocation per tile and page.
  mutable PageArena pages_;
  mutable ReservedMemory slots_;
  mutable std::vector<Tile*> tiles_;
  mutable std::vector<std::uint32_t> created_;  // the tiles that came into being
  // Each placement's bootloader, and by tile the placement it has yet to
  // boot with (0 for none, else its number plus one).
  std::vector<std::vector<std::uint8_t>> placements_;
  mutable std::vector<std::uint32_t> pending_boot_;
  // Where each tile's loaded image ends (0 for none), apart from the tiles:
  // noting it brings no tile into being.
  mutable std::vector<std::uint32_t> image_ends_;
};

}  // namespace ipu_sim
