// The register map's rows and the routing of the host's accesses to the
// configuration space: the debug windows to the tile debug block, a
// register with a row to its handlers, every other offset to the plain
// register of the captured configuration.

#include "register_map.hpp"

#include <algorithm>
#include <array>

#include "card.hpp"

namespace ipu_sim {

namespace {

std::uint32_t read_autoloader_control(Card& card, std::uint32_t) {
  return card.autoloader.read_control();
}
void write_autoloader_control(Card& card, std::uint32_t, std::uint32_t value) {
  card.autoloader.write_control(value);
}
void write_autoloader_descriptor(Card& card, std::uint32_t, std::uint32_t value) {
  card.autoloader.write_descriptor(value);
}
std::uint32_t read_autoloader_data(Card& card, std::uint32_t offset) {
  card.context.unknown(offset, "read of the write-only autoloader data FIFO");
  return 0;
}
void write_autoloader_data(Card& card, std::uint32_t, std::uint32_t value) {
  card.autoloader.write_data(value);
}
std::uint32_t read_mark(Card& card, std::uint32_t) { return card.host_sync.read_mark(); }
void write_mark(Card& card, std::uint32_t, std::uint32_t value) {
  card.host_sync.write_mark(value);
}
void write_sync_control(Card& card, std::uint32_t, std::uint32_t value) {
  card.host_sync.write_control(value);
}
void write_exchange_buffer(Card& card, std::uint32_t offset, std::uint32_t value) {
  card.exchange.write_buffer(offset, value);
}

// A register without behaviour holds what was last written, as the captured
// configuration expects; until the application runs, the write is checked
// against that configuration.
void write_plain(Card& card, std::uint32_t offset, std::uint32_t value) {
  if (!card.bootloader.application_running()) {
    card.configuration.check_write(offset, value, card.autoloader.load_begun());
  }
  card.space.word(offset) = value;
}

constexpr Register plain_register{0, "plain register", 0, true, nullptr, write_plain};

constexpr Register exchange_buffer(std::uint32_t instance, std::string_view name) {
  return Register{hw::exchange_buffer(instance), name, 0, true, nullptr, write_exchange_buffer};
}

// No write handler: a write sets the content and nothing else (the load
// protocol's registers are not the captured configuration's to guard).
// clang-format off
constexpr std::array rows{
    Register{hw::ccsr,                  "CCSR",                  0,                           true,  nullptr,                 nullptr},
    Register{hw::autoloader_control,    "autoloader control",    power_up_autoloader_control, false, read_autoloader_control, write_autoloader_control},
    Register{hw::autoloader_descriptor, "autoloader descriptor", 0,                           false, nullptr,                 write_autoloader_descriptor},
    Register{hw::autoloader_data,       "autoloader data",       0,                           false, read_autoloader_data,    write_autoloader_data},
    Register{hw::hsp_mark,              "host-sync mark",        power_up_mark,               false, read_mark,               write_mark},
    Register{hw::hsp_control,           "host-sync control",     power_up_sync_control,       false, nullptr,                 write_sync_control},
    Register{hw::loader_setup,          "loader setup",          0,                           true,  nullptr,                 nullptr},
    exchange_buffer(0, "exchange buffer 0"),
    exchange_buffer(1, "exchange buffer 1"),
    exchange_buffer(2, "exchange buffer 2"),
    exchange_buffer(3, "exchange buffer 3"),
    exchange_buffer(4, "exchange buffer 4"),
    exchange_buffer(5, "exchange buffer 5"),
    exchange_buffer(6, "exchange buffer 6"),
    exchange_buffer(7, "exchange buffer 7"),
    exchange_buffer(8, "exchange buffer 8"),
    exchange_buffer(9, "exchange buffer 9"),
    exchange_buffer(10, "exchange buffer 10"),
    exchange_buffer(11, "exchange buffer 11"),
    exchange_buffer(12, "exchange buffer 12"),
    exchange_buffer(13, "exchange buffer 13"),
    exchange_buffer(14, "exchange buffer 14"),
    exchange_buffer(15, "exchange buffer 15"),
};
// clang-format on

// The lookup needs the rows in ascending order, each a register of its own
// inside the window and outside the debug windows.
constexpr bool well_formed() {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint32_t offset = rows[i].offset;
    if (offset % 4 != 0 || offset > hw::last_register || in_tile_debug_windows(offset)) {
      return false;
    }
    if (i > 0 && rows[i - 1].offset >= offset) return false;
  }
  return true;
}
static_assert(well_formed());
static_assert(rows.size() == 7 + hw::exchange_buffers);

}  // namespace

std::span<const Register> registers() { return rows; }

const Register& register_at(std::uint32_t offset) {
  const auto* row =
      std::lower_bound(rows.begin(), rows.end(), offset,
                       [](const Register& r, std::uint32_t wanted) { return r.offset < wanted; });
  return row != rows.end() && row->offset == offset ? *row : plain_register;
}

std::uint32_t read_register(Card& card, std::uint32_t offset) {
  if (in_tile_debug_windows(offset)) {
    const std::uint32_t relative = offset - hw::tile_debug_base;
    return card.tile_debug.read(relative / hw::tile_debug_stride,
                                relative % hw::tile_debug_stride / 4);
  }
  const Register& r = register_at(offset);
  return r.read != nullptr ? r.read(card, offset) : card.space.word(offset);
}

void write_register(Card& card, std::uint32_t offset, std::uint32_t value) {
  if (in_tile_debug_windows(offset)) {
    const std::uint32_t relative = offset - hw::tile_debug_base;
    card.tile_debug.write(relative / hw::tile_debug_stride, relative % hw::tile_debug_stride / 4,
                          value);
    return;
  }
  const Register& r = register_at(offset);
  if (r.write != nullptr) {
    r.write(card, offset, value);
  } else {
    card.space.word(offset) = value;
  }
}

}  // namespace ipu_sim
