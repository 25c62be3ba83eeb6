#pragma once
// Names and their 32-bit values in name order, each name once: a linked
// image's symbol table, the externals a link takes, the addresses code
// generation calls. The package builder makes such a table for every tile's
// link, so it is one sorted array of entries whose names point into one
// character buffer of the table's own: a table costs two allocations however
// many names it holds, and a copy copies two arrays. It reads like a
// std::map<std::string, std::uint32_t> (same order, `find`, `emplace`
// keeping the first value, `operator[]`, `erase`; `value_of` in place of
// `at`, which would throw), except that entries are (std::string_view,
// value) pairs, valid until the table changes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

class SymbolMap {
 public:
  using value_type = std::pair<std::string_view, std::uint32_t>;
  using const_iterator = std::vector<value_type>::const_iterator;
  using iterator = const_iterator;

  SymbolMap() = default;
  // As a map built from the list: of two entries with one name, the first stays.
  SymbolMap(std::initializer_list<value_type> entries) {
    std::size_t bytes = 0;
    for (const value_type& entry : entries) bytes += entry.first.size();
    reserve({.entries = entries.size(), .name_bytes = bytes});
    for (const value_type& entry : entries) emplace(entry.first, entry.second);
  }
  SymbolMap(const SymbolMap& other) : entries_(other.entries_), names_(other.names_) {
    rebase(other.names_.data());
  }
  SymbolMap& operator=(const SymbolMap& other) {
    if (this != &other) {
      SymbolMap copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  // A moved vector keeps its buffer, so the names still point into it.
  SymbolMap(SymbolMap&&) noexcept = default;
  SymbolMap& operator=(SymbolMap&&) noexcept = default;
  ~SymbolMap() = default;

  [[nodiscard]] const_iterator begin() const { return entries_.begin(); }
  [[nodiscard]] const_iterator end() const { return entries_.end(); }
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }

  [[nodiscard]] const_iterator find(std::string_view name) const {
    const auto found = lower_bound(name);
    return found != entries_.end() && found->first == name ? found : entries_.end();
  }
  [[nodiscard]] bool contains(std::string_view name) const { return find(name) != end(); }
  // The value of `name`, if the table has it.
  [[nodiscard]] std::optional<std::uint32_t> value_of(std::string_view name) const {
    const auto found = find(name);
    return found != entries_.end() ? std::optional<std::uint32_t>(found->second) : std::nullopt;
  }

  // Adds `name` with `value` unless the table has it; the entry and whether
  // it was added.
  std::pair<const_iterator, bool> emplace(std::string_view name, std::uint32_t value) {
    const auto at = static_cast<std::size_t>(lower_bound(name) - entries_.begin());
    if (at < entries_.size() && entries_[at].first == name) {
      return {entries_.begin() + static_cast<std::ptrdiff_t>(at), false};
    }
    return {insert_at(at, name, value), true};
  }

  // The value of `name`, added as 0 when the table lacks it.
  std::uint32_t& operator[](std::string_view name) {
    const auto at = static_cast<std::size_t>(lower_bound(name) - entries_.begin());
    if (at == entries_.size() || entries_[at].first != name) insert_at(at, name, 0);
    return entries_[at].second;
  }

  // Removes `name`; the number of entries removed.
  std::size_t erase(std::string_view name) {
    const auto found = find(name);
    if (found == entries_.end()) return 0;
    entries_.erase(found);
    return 1;
  }

  // Room for more entries: how many, and the bytes their names take in all.
  struct Room {
    std::size_t entries = 0;
    std::size_t name_bytes = 0;
  };
  void reserve(Room room) {
    entries_.reserve(entries_.size() + room.entries);
    grow_names(room.name_bytes);
  }

  // Adds `name`, which must come after every name the table holds: building
  // a table from names already in order needs no search.
  void append(std::string_view name, std::uint32_t value) {
    const std::string_view stored = store(name);
    entries_.emplace_back(stored, value);
  }

  friend bool operator==(const SymbolMap& a, const SymbolMap& b) {
    return a.entries_ == b.entries_;
  }

 private:
  [[nodiscard]] const_iterator lower_bound(std::string_view name) const {
    return std::lower_bound(
        entries_.begin(), entries_.end(), name,
        [](const value_type& entry, std::string_view key) { return entry.first < key; });
  }

  const_iterator insert_at(std::size_t at, std::string_view name, std::uint32_t value) {
    const std::string_view stored = store(name);
    return entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at),
                           value_type(stored, value));
  }

  // Room for `bytes` more name bytes without moving the buffer later.
  void grow_names(std::size_t bytes) {
    if (names_.capacity() - names_.size() >= bytes) return;
    std::vector<char> grown;
    grown.reserve(std::max(names_.capacity() * 2, names_.size() + bytes));
    grown.assign(names_.begin(), names_.end());
    const char* const old = names_.data();
    names_ = std::move(grown);
    rebase(old);
  }

  // Copies `name` to the end of the buffer; `name` may lie in the buffer.
  std::string_view store(std::string_view name) {
    if (names_.capacity() - names_.size() < name.size()) {
      const char* const old = names_.data();
      const bool own = !name.empty() && name.data() >= old && name.data() < old + names_.size();
      const auto offset = own ? static_cast<std::size_t>(name.data() - old) : 0;
      grow_names(name.size());
      if (own) name = std::string_view(names_.data() + offset, name.size());
    }
    const std::size_t start = names_.size();
    names_.insert(names_.end(), name.begin(), name.end());
    return std::string_view(names_.data() + start, name.size());
  }

  // Points every entry's name into this buffer, whose contents are those of
  // the buffer at `old`.
  void rebase(const char* old) {
    for (value_type& entry : entries_) {
      const auto offset = static_cast<std::size_t>(entry.first.data() - old);
      entry.first = std::string_view(names_.data() + offset, entry.first.size());
    }
  }

  std::vector<value_type> entries_;  // by name, unique
  std::vector<char> names_;          // every entry's name, and erased ones
};

}  // namespace support
