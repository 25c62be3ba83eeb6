/*
 * Keeps a fixed table whose slots go from free through filling to noted in add and back to free in
 * remove; unlink_all passes over half-written ones.
 */
#include "temporaries.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>

namespace support::temporaries {

namespace {

enum State : int { free_slot = 0, filling = 1, noted = 2 };

struct Slot {
  std::atomic<int> state{free_slot};
  int directory = -1;
  char name[NAME_MAX + 1] = {};
};

// More than any run keeps open at once: one per recording and trace, one
// for a write in progress.
std::array<Slot, 128> table;

}  // namespace

int add(int directory, std::string_view name) noexcept {
  if (name.size() > NAME_MAX) return -1;
  for (std::size_t i = 0; i < table.size(); ++i) {
    // A failed exchange overwrites this with the state it found, so each turn sets it anew.
    int expected = free_slot;
    if (!table[i].state.compare_exchange_strong(expected, filling)) continue;
    // Only the number is kept, so the descriptor must stay open until remove.
    table[i].directory = directory;
    std::memcpy(table[i].name, name.data(), name.size());
    table[i].name[name.size()] = '\0';
    // Release order makes directory and name visible to whoever loads noted with acquire.
    table[i].state.store(noted, std::memory_order_release);
    return static_cast<int>(i);
  }
  return -1;
}

void remove(int slot) noexcept {
  if (slot < 0) return;
  // The old name stays until the next add overwrites it.
  table[static_cast<std::size_t>(slot)].state.store(free_slot, std::memory_order_release);
}

void unlink_all() noexcept {
  for (Slot& slot : table) {
    if (slot.state.load(std::memory_order_acquire) != noted) continue;
    (void)::unlinkat(slot.directory, slot.name, 0);
  }
}

}  // namespace support::temporaries
