// What the tiles hold and run: the bootloader the autoloader placed, the
// images the bootloader copied in, and context 0 started at the entry point
// in the tile interpreter when the application starts.

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "ipu_isa/instruction.hpp"
#include "ipu_sim/hardware.hpp"
#include "tiles.hpp"

namespace ipu_sim {

namespace {

std::string effect_text(const ipu_isa::TraceEvent& e) {
  using Effect = ipu_isa::TraceEvent::Effect;
  switch (e.effect) {
    case Effect::None: return "";
    case Effect::Register: return fmt::format("$m{} = {:#x}", e.target, e.value);
    case Effect::Memory:
      return fmt::format("mem{}[{:#x}] = {:#x}", e.width * 8u, e.target, e.value);
    case Effect::Control: return fmt::format("control {:#x} = {:#x}", e.target, e.value);
    case Effect::Exception:
      return fmt::format("exception {}",
                         ipu_isa::architecture_name(static_cast<ipu_isa::TileException>(e.target)));
    case Effect::Stop: return "stopped";
  }
  return "";
}

bool hangs(const Faults& faults, std::uint32_t tile) {
  constexpr std::uint32_t row_tiles = 64;
  return (faults.hanging_tile && *faults.hanging_tile == tile) ||
         (faults.hanging_row && *faults.hanging_row == tile / row_tiles);
}

}  // namespace

TileArray::TileArray(std::uint32_t count)
    : pages_(std::size_t{count} * ipu_isa::TileMemory::source_pages),
      slots_(std::size_t{count} * sizeof(Tile)),
      tiles_(count, nullptr),
      pending_boot_(count, 0),
      image_ends_(count, 0) {}

TileArray::~TileArray() { clear(); }

const Tile& TileArray::view(std::uint32_t tile) const {
  static const Tile untouched;
  if (pending_boot_[tile] != 0) return touch(tile);
  const Tile* t = tiles_[tile];
  return t != nullptr ? *t : untouched;
}

Tile& TileArray::touch(std::uint32_t tile) const {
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

void TileArray::for_each_created(
    const std::function<void(std::uint32_t, const Tile&)>& visit) const {
  std::vector<std::uint32_t> tiles = created_;
  std::sort(tiles.begin(), tiles.end());
  for (const std::uint32_t tile : tiles) visit(tile, *tiles_[tile]);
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

void TileArray::place_bootloader(std::uint32_t count, std::span<const std::uint8_t> bytes) {
  placements_.emplace_back(bytes.begin(), bytes.end());
  const auto placement = static_cast<std::uint32_t>(placements_.size());
  count = static_cast<std::uint32_t>(std::min<std::size_t>(count, pending_boot_.size()));
  std::fill_n(pending_boot_.begin(), count, placement);
}

void TileArray::boot(Tile& t, std::span<const std::uint8_t> bootloader) {
  // The autoloader boots the tile afresh: what an earlier run left in its
  // memory and context 0 is gone.
  t.memory.clear();
  t.context = ipu_isa::TileContext{};
  t.started = false;
  t.trap_seen = false;
  t.instructions = 0;
  // The autoloader checked the bootloader's size against tile memory.
  (void)t.memory.write(ipu_isa::tile_memory_base, bootloader);
}

void TileArray::load(std::uint32_t tile, std::uint32_t address,
                     std::span<const std::uint8_t> bytes) {
  // The device side has checked the extent against tile memory already.
  (void)at(tile).memory.write(address, bytes);
}

void TileArray::set_image_end(std::uint32_t tile, std::uint32_t end) {
  // A boot still to come would clear the end noted now.
  if (pending_boot_[tile] != 0) (void)touch(tile);
  image_ends_[tile] = end;
}

void TileArray::start(std::span<const std::uint32_t> tiles, std::uint32_t entry,
                      std::uint64_t budget, const Faults& faults) {
  // Every tile starts before the first one runs, as on the card, where all
  // start at once.
  for (const std::uint32_t tile : tiles) {
    Tile& t = at(tile);
    t.context.tile = tile;
    t.context.start(entry);
    t.started = true;
    t.trap_seen = false;
  }
  // A tile that hangs never leaves the running state, and one of the trap
  // fault traps with another exception. Neither is the card's fault: its
  // protocol still works, so the host still has to leave it as it found it
  // (contexts it stopped to read released, exchange buffers restored), and
  // what it leaves stays a violation.
  for (const std::uint32_t tile : tiles) {
    Tile& t = *tiles_[tile];
    if (hangs(faults, tile)) continue;
    if (t.hook) {
      const auto& hook = t.hook;
      t.instructions +=
          ipu_isa::run(t.context, t.memory, budget, [&](const ipu_isa::TraceEvent& e) {
            hook(ExecutedInstruction{tile, e.pc, e.word, ipu_isa::disassemble(e.word),
                                     effect_text(e)});
          }).executed;
    } else {
      t.instructions += ipu_isa::run(t.context, t.memory, budget).executed;
    }
    if (faults.trap && faults.trap->tile == tile) {
      t.context.state = ipu_isa::ContextState::Trapped;
      t.context.status = (t.context.status & ~0xF0u) | ipu_isa::status_word(faults.trap->exception);
    }
  }
}

std::optional<TileRun> TileArray::run_result(std::uint32_t tile) const {
  if (tile >= tiles_.size() || !view(tile).started) return std::nullopt;
  const Tile& t = view(tile);
  return TileRun{static_cast<std::uint32_t>(t.context.state), t.context.pc, t.context.status,
                 t.instructions};
}

std::vector<std::uint8_t> TileArray::dump(std::uint32_t tile) const {
  if (tile >= tiles_.size()) return {};
  (void)view(tile);  // boots the tile if a bootloader waits for it
  if (image_ends_[tile] == 0) return {};
  return read(tile, ipu_isa::tile_memory_base, image_ends_[tile] - ipu_isa::tile_memory_base);
}

std::vector<std::uint8_t> TileArray::read(std::uint32_t tile, std::uint32_t address,
                                          std::uint32_t length) const {
  if (tile >= tiles_.size()) return {};
  auto bytes = view(tile).memory.read(address, length);
  if (!bytes) return {};
  return std::move(*bytes);
}

void TileArray::set_hook(std::uint32_t tile, std::function<void(const ExecutedInstruction&)> hook) {
  if (tile < tiles_.size()) at(tile).hook = std::move(hook);
}

void TileArray::clear() {
  for (const std::uint32_t tile : created_) std::exchange(tiles_[tile], nullptr)->~Tile();
  created_.clear();
  std::fill(image_ends_.begin(), image_ends_.end(), 0);
  if (!placements_.empty()) std::fill(pending_boot_.begin(), pending_boot_.end(), 0);
  placements_.clear();
}

}  // namespace ipu_sim
