#pragma once
// The temporary files of OutputFiles not yet committed, where a signal
// handler can find them: a fixed table, filled and emptied with atomic
// stores, read without locks or allocation.

#include <string_view>

namespace support::temporaries {

// Notes `name` in `directory` (a descriptor); the slot, or -1 when the table
// is full or the name too long (the file then stays on a signal, as it would
// without the table).
[[nodiscard]] int add(int directory, std::string_view name) noexcept;
// Forgets a slot add returned (-1 is ignored).
void remove(int slot) noexcept;
// Unlinks every file noted; async-signal-safe.
void unlink_all() noexcept;

}  // namespace support::temporaries
