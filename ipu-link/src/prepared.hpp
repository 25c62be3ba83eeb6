#pragma once
// What a prepared object keeps besides its reader: the answers every link
// asks for again and again, each computed once at preparation. A question
// whose answer is an error keeps the error, so that a link reports it at the
// step that asks, exactly as it would have when reading the object afresh.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipu_elf/classify.hpp"
#include "ipu_elf/error.hpp"
#include "ipu_elf/object_reader.hpp"
#include "ipu_link/objects.hpp"
#include "ipu_link/relocation.hpp"

namespace ipu_elf::detail {

// What a relocation resolves against, decided once: everything but the
// placement of its section and the linked symbol table.
struct PreparedTarget {
  enum class Kind : std::uint8_t {
    Failed,     // `error` is the link's failure for this relocation
    Undefined,  // looked up by `name` in the linked symbol table
    Absolute,   // `value` as it stands
    InSection,  // `value` past the placed address of section `section`
    NoSection,  // a defined symbol without a section index
  };
  Kind kind = Kind::Failed;
  const std::string* name = nullptr;  // numbered in PreparedState::name_ids
  std::uint64_t value = 0;
  std::size_t section = 0;
  std::size_t error = 0;  // index into PreparedObject::errors
};

struct PreparedRelocation {
  std::uint64_t offset = 0;
  RelocationType type = RelocationType::none;
  std::int64_t addend = 0;
  std::uint32_t symbol = 0;  // the symbol index, for messages
  PreparedTarget target;
};

// A symbol that may enter the linked table, in symbol-table order: a named
// definition in a section, or a named absolute global.
struct TableEntry {
  const std::string* name = nullptr;  // numbered in PreparedState::name_ids
  bool absolute = false;
  bool value_overflows = false;  // an absolute value beyond 32 bits
  std::uint32_t value = 0;       // absolute value, or the low 32 bits of the offset
  std::size_t section = 0;       // for a definition in a section
};

struct PreparedSection {
  const Section* header = nullptr;
  // The section's name for messages, "?" when it cannot be read; it points
  // into the shared reader.
  std::string_view display_name;
  // Placeable and not empty: a candidate for placement once reached.
  bool candidate = false;
  bool uninitialised = false;
  // The contents of a candidate that is not uninitialised.
  std::expected<std::span<const std::uint8_t>, ObjectError> contents =
      std::span<const std::uint8_t>();
  // The section's relocations in file order, resolved as far as they can be
  // without a placement.
  std::vector<PreparedRelocation> relocations;
  // Name slot of the first relocation (see PreparedObject::name_slots).
  std::size_t first_relocation_slot = 0;
};

// A place that holds a name number (PreparedObject::name_slots), with its name.
struct NameSlot {
  std::string_view name;
  std::size_t slot = 0;
};

// What depends on this object alone; immutable once prepared, so that every
// preparation holding it shares it. The pointers below point into the
// shared reader. What depends on the other objects too (name numbers,
// reachability edges) is kept in PreparedState.
struct PreparedObject {
  std::string name;  // as link errors name the object
  std::shared_ptr<const ObjectReader> reader;
  std::vector<PreparedSection> sections;  // by section-header index
  std::vector<TableEntry> table_entries;
  std::vector<ElfError> errors;  // the failures PreparedTarget::error names
  // Places that hold a name number: table entry i is slot i, and relocation
  // r of section s is slot sections[s].first_relocation_slot + r.
  std::size_t name_slots = 0;
  // The slots that name a table entry or an undefined relocation target,
  // sorted by name, for numbering the names of a whole list of objects.
  std::vector<NameSlot> sorted_names;
};

// Global and weak definitions by name, built from every object: one sorted
// array, the names pointing into the objects' shared readers.
class DefinitionMap {
 public:
  DefinitionMap() = default;
  explicit DefinitionMap(std::vector<std::pair<std::string_view, SectionKey>> sorted)
      : entries_(std::move(sorted)) {}
  // The defining section of `name`, or null when no object defines it.
  [[nodiscard]] const SectionKey* find(std::string_view name) const;

 private:
  std::vector<std::pair<std::string_view, SectionKey>> entries_;  // by name, unique
};

struct PreparedState {
  std::vector<std::shared_ptr<const PreparedObject>> objects;
  // "duplicate symbol {name}" when two objects (or one twice) define a name.
  std::expected<DefinitionMap, ElfError> definitions = DefinitionMap();
  // Every name a link may enter into its symbol table or look up there for a
  // relocation, sorted and unique. A link keeps its symbols in an array by
  // name number and emits the table in order, with no string comparisons
  // beyond merging in the externals.
  std::vector<std::string_view> names;
  // The name numbers of every object's name slots (PreparedObject::name_slots),
  // object o's from name_base[o]; slots of relocations whose target is not
  // undefined hold 0.
  std::vector<std::uint32_t> name_ids;
  std::vector<std::size_t> name_base;
  std::size_t section_count = 0;  // over every object
  // Every object's sections numbered in object order: object o's section s
  // is number section_base[o] + s, and section_base[size] is section_count.
  // A link keeps its facts per section in one array by that number.
  std::vector<std::size_t> section_base;
  // Sections that each section's relocations lead reachability to, in
  // relocation order, for every section in one array: section n's are
  // edges[edge_start[n], edge_start[n + 1]). A section whose relocations met a
  // reader error has none, and the error in edge_errors.
  std::vector<SectionKey> edges;
  std::vector<std::size_t> edge_start;
  std::vector<std::pair<std::size_t, ElfError>> edge_errors;  // by section number

  // The reader error met following section `number`'s relocations, if any.
  [[nodiscard]] const ElfError* edge_error(std::size_t number) const {
    for (const auto& [section, error] : edge_errors) {
      if (section == number) return &error;
    }
    return nullptr;
  }

  [[nodiscard]] std::uint32_t entry_name_id(std::size_t object_index, std::size_t entry) const {
    return name_ids[name_base[object_index] + entry];
  }
  [[nodiscard]] std::uint32_t relocation_name_id(std::size_t object_index,
                                                 const PreparedSection& section,
                                                 std::size_t relocation) const {
    return name_ids[name_base[object_index] + section.first_relocation_slot + relocation];
  }
};

// Numbers the names of every table entry and undefined relocation target.
void number_names(PreparedState& state);
// Sorts the object's named slots (PreparedObject::sorted_names).
void sort_name_slots(PreparedObject& object);

// Parses and classifies one object (the part of preparation that depends on
// that object alone).
[[nodiscard]] std::expected<PreparedObject, ElfError> prepare_object(
    std::span<const std::uint8_t> bytes, std::string name);
// What depends on every object of the state: name numbers, section count,
// the definition map and the reachability edges.
void prepare_across(PreparedState& state);

// The relocations of a section and the table entries of an object.
void prepare_relocations(PreparedObject& object, std::size_t section_index);
void prepare_table_entries(PreparedObject& object);

// The definition map of reachability; its first duplicate is an error.
[[nodiscard]] std::expected<DefinitionMap, ElfError> build_definitions(
    std::span<const std::shared_ptr<const PreparedObject>> objects);

// Appends the edges of one section to `edges`, given the definition map; on
// a reader error some may have been appended.
[[nodiscard]] std::expected<void, ElfError> section_edges(const ObjectReader& reader,
                                                          SectionKey section,
                                                          const DefinitionMap& definitions,
                                                          std::vector<SectionKey>& edges);

// Reachability over prepared objects, as one flag per section of each object.
// Reachability over prepared objects, as one flag per section by its number
// (PreparedState::section_base).
using ReachableFlags = std::vector<char>;
[[nodiscard]] std::expected<ReachableFlags, ElfError> reachable_flags(
    const PreparedState& state, std::span<const std::string* const> root_symbols);

}  // namespace ipu_elf::detail
