// The linked symbol table: every definition in a placed section and every
// absolute global symbol, locals included, so two objects that define the
// same local name in placed sections conflict. Definitions in discarded
// sections vanish with them. The caller's externals go in last and replace an
// object's value of the same name without complaint.
//
// Which symbols may enter the table depends only on the object, so that
// choice is made once per prepared object; a link only looks at placements.

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "link_error.hpp"
#include "passes.hpp"
#include "support/checked.hpp"

namespace ipu_elf::detail {

PlacementIndex::PlacementIndex(const PreparedState& state, std::span<const PlacedSection> placed)
    : placed_(placed), section_base_(state.section_base), slots_(state.section_count, none) {
  for (std::size_t i = placed.size(); i-- > 0;) {
    // Walked backwards so that the first placement of a section wins.
    slots_[section_base_[placed[i].object_index] + placed[i].section_index] = i;
  }
}

const PlacedSection* PlacementIndex::find(std::size_t object_index,
                                          std::size_t section_index) const {
  if (object_index + 1 >= section_base_.size() ||
      section_index >= section_base_[object_index + 1] - section_base_[object_index]) {
    return nullptr;
  }
  const std::size_t slot = slots_[section_base_[object_index] + section_index];
  return slot == none ? nullptr : &placed_[slot];
}

void prepare_table_entries(PreparedObject& object) {
  object.table_entries.reserve(object.reader->symbols().size());
  for (const Symbol& symbol : object.reader->symbols()) {
    const bool absolute = is_absolute(symbol);
    if (!is_definition(symbol) && !absolute) continue;
    // An unreadable name counts as empty, and nameless symbols are skipped.
    if (!symbol.name || symbol.name->empty()) continue;
    if (absolute && !is_global(symbol)) continue;
    TableEntry entry;
    entry.name = &*symbol.name;
    entry.absolute = absolute;
    if (absolute) {
      const auto narrowed = support::narrow<std::uint32_t>(symbol.value);
      entry.value_overflows = !narrowed;
      entry.value = narrowed.value_or(0);
    } else {
      const auto section = symbol_section_index(symbol);
      // A definition without a section index never has an address.
      if (!section) continue;
      entry.section = *section;
      entry.value = static_cast<std::uint32_t>(symbol.value);
    }
    object.table_entries.push_back(entry);
  }
}

namespace {

// Names in order; the same string is never compared with itself, as most
// relocations name a symbol that others name too.
bool name_before(std::string_view a, std::string_view b) {
  if (a.data() == b.data() && a.size() == b.size()) return false;
  return a < b;
}

}  // namespace

void sort_name_slots(PreparedObject& object) {
  std::vector<NameSlot>& sorted = object.sorted_names;
  sorted.clear();
  sorted.reserve(object.name_slots);
  for (std::size_t e = 0; e < object.table_entries.size(); ++e) {
    sorted.push_back({*object.table_entries[e].name, e});
  }
  for (const PreparedSection& section : object.sections) {
    for (std::size_t r = 0; r < section.relocations.size(); ++r) {
      const PreparedTarget& target = section.relocations[r].target;
      if (target.kind == PreparedTarget::Kind::Undefined) {
        sorted.push_back({*target.name, section.first_relocation_slot + r});
      }
    }
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const NameSlot& a, const NameSlot& b) { return name_before(a.name, b.name); });
}

void number_names(PreparedState& state) {
  // Every place that holds a name number, with its name, in name order:
  // each object's slots were sorted when it was prepared, so the runs are
  // only merged here, and numbering them is one walk with no search per
  // name afterwards.
  struct Slot {
    std::string_view name;
    std::uint32_t* id = nullptr;
  };
  const auto same = [](std::string_view a, std::string_view b) {
    return (a.data() == b.data() && a.size() == b.size()) || a == b;
  };
  std::size_t count = 0;
  for (const auto& object : state.objects) count += object->sorted_names.size();
  std::vector<Slot> slots;
  slots.reserve(count);
  for (std::size_t o = 0; o < state.objects.size(); ++o) {
    std::uint32_t* const ids = state.name_ids.data() + state.name_base[o];
    const auto run = static_cast<std::ptrdiff_t>(slots.size());
    for (const NameSlot& slot : state.objects[o]->sorted_names) {
      slots.push_back({slot.name, &ids[slot.slot]});
    }
    std::inplace_merge(slots.begin(), slots.begin() + run, slots.end(),
                       [](const Slot& a, const Slot& b) { return name_before(a.name, b.name); });
  }
  std::vector<std::string_view>& names = state.names;
  names.clear();
  names.reserve(slots.size());
  for (const Slot& slot : slots) {
    if (names.empty() || !same(names.back(), slot.name)) names.push_back(slot.name);
    *slot.id = static_cast<std::uint32_t>(names.size() - 1);
  }
}

std::expected<std::vector<ResolvedName>, ElfError> resolve_names(const PreparedState& state,
                                                                 const PlacementIndex& placed,
                                                                 const Externals& externals) {
  std::vector<ResolvedName> resolved(state.names.size());
  for (std::size_t o = 0; o < state.objects.size(); ++o) {
    const std::vector<TableEntry>& entries = state.objects[o]->table_entries;
    for (std::size_t e = 0; e < entries.size(); ++e) {
      const TableEntry& entry = entries[e];
      std::uint32_t value = entry.value;
      if (entry.absolute) {
        if (entry.value_overflows) return link_error("absolute symbol value overflow");
      } else {
        const PlacedSection* home = placed.find(o, entry.section);
        if (home == nullptr) continue;
        const auto address = support::checked_add(home->address, entry.value);
        if (!address) return link_error("symbol address overflow");
        value = *address;
      }
      ResolvedName& slot = resolved[state.entry_name_id(o, e)];
      if (slot.present) return link_error(fmt::format("duplicate symbol {}", *entry.name));
      slot = ResolvedName{value, true};
    }
  }

  // The externals replace an object's value of the same name. Both lists are
  // in name order, so one walk pairs them.
  std::size_t id = 0;
  for (const auto& [name, value] : externals) {
    while (id < state.names.size() && state.names[id] < name) ++id;
    if (id < state.names.size() && state.names[id] == name) {
      resolved[id] = ResolvedName{value, true};
    }
  }
  return resolved;
}

SymbolTable symbol_table(const PreparedState& state, std::span<const ResolvedName> resolved,
                         const Externals& externals) {
  // Both lists are in name order, so the table is appended in order, once
  // its size is known; an external's value is already in `resolved` where an
  // object names it too.
  std::size_t entries = externals.size();
  std::size_t bytes = 0;
  for (const auto& [name, value] : externals) bytes += name.size();
  for (std::size_t id = 0; id < state.names.size(); ++id) {
    if (!resolved[id].present) continue;
    ++entries;
    bytes += state.names[id].size();
  }
  SymbolTable table;
  table.reserve({.entries = entries, .name_bytes = bytes});
  auto external = externals.begin();
  for (std::size_t id = 0; id < state.names.size(); ++id) {
    const std::string_view name = state.names[id];
    int order = 1;  // of the next external against `name`
    for (; external != externals.end(); ++external) {
      order = external->first.compare(name);
      if (order >= 0) break;
      table.append(external->first, external->second);
    }
    if (external != externals.end() && order == 0) ++external;
    if (resolved[id].present) table.append(name, resolved[id].value);
  }
  for (; external != externals.end(); ++external) {
    table.append(external->first, external->second);
  }
  return table;
}

std::optional<std::uint32_t> linked_value(const PreparedState& state,
                                          std::span<const ResolvedName> resolved,
                                          const Externals& externals, const std::string& name) {
  if (const auto external = externals.find(name); external != externals.end()) {
    return external->second;
  }
  const auto found =
      std::lower_bound(state.names.begin(), state.names.end(), std::string_view(name));
  if (found == state.names.end() || *found != name) return std::nullopt;
  const ResolvedName& slot = resolved[static_cast<std::size_t>(found - state.names.begin())];
  return slot.present ? std::optional<std::uint32_t>(slot.value) : std::nullopt;
}

}  // namespace ipu_elf::detail
