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
#include "ipu_elf/link_objects.hpp"
#include "ipu_elf/object_reader.hpp"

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
  const std::string* name = nullptr;
  std::uint32_t name_id = 0;  // of `name` in PreparedState::names
  std::uint64_t value = 0;
  std::size_t section = 0;
  std::size_t error = 0;  // index into PreparedObject::errors
};

struct PreparedRelocation {
  std::uint64_t offset = 0;
  std::uint32_t type = 0;
  std::int64_t addend = 0;
  PreparedTarget target;
};

// A symbol that may enter the linked table, in symbol-table order: a named
// definition in a section, or a named absolute global.
struct TableEntry {
  const std::string* name = nullptr;
  std::uint32_t name_id = 0;  // of `name` in PreparedState::names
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
  // Sections that this section's relocations lead reachability to, in
  // relocation order; or the reader error met while following them.
  std::expected<std::vector<SectionKey>, ElfError> edges = std::vector<SectionKey>();
  // The section's relocations in file order, resolved as far as they can be
  // without a placement.
  std::vector<PreparedRelocation> relocations;
};

// Copyable: preparations that share an object share its reader, and the
// pointers below point into that reader.
struct PreparedObject {
  std::shared_ptr<const ObjectReader> reader;
  std::vector<PreparedSection> sections;  // by section-header index
  std::vector<TableEntry> table_entries;
  std::vector<ElfError> errors;  // the failures PreparedTarget::error names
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
  std::vector<PreparedObject> objects;
  // "duplicate symbol {name}" when two objects (or one twice) define a name.
  std::expected<DefinitionMap, ElfError> definitions = DefinitionMap();
  // Every name a link may enter into its symbol table or look up there for a
  // relocation, sorted and unique. A link keeps its symbols in an array by
  // name number and emits the table in order, with no string comparisons
  // beyond merging in the externals.
  std::vector<std::string_view> names;
  std::size_t section_count = 0;  // over every object
  // Every object's sections numbered in object order: object o's section s
  // is number section_base[o] + s, and section_base[size] is section_count.
  // A link keeps its facts per section in one array by that number.
  std::vector<std::size_t> section_base;
  std::size_t edge_count = 0;     // reachability edges over every object
};

// Numbers the names of every table entry and undefined relocation target.
void number_names(PreparedState& state);

// Parses and classifies one object (the part of preparation that depends on
// that object alone).
[[nodiscard]] std::expected<PreparedObject, ElfError> prepare_object(
    std::span<const std::uint8_t> bytes);
// What depends on every object of the state: name numbers, section count,
// the definition map and the reachability edges.
void prepare_across(PreparedState& state);

// The relocations of a section and the table entries of an object.
void prepare_relocations(PreparedObject& object, std::size_t section_index);
void prepare_table_entries(PreparedObject& object);

// The definition map of reachability; its first duplicate is an error.
[[nodiscard]] std::expected<DefinitionMap, ElfError> build_definitions(
    std::span<const PreparedObject> objects);

// The edges of one section, given the definition map.
[[nodiscard]] std::expected<std::vector<SectionKey>, ElfError> section_edges(
    const ObjectReader& reader, std::size_t object_index, std::size_t section_index,
    const DefinitionMap& definitions);

// Reachability over prepared objects, as one flag per section of each object.
// Reachability over prepared objects, as one flag per section by its number
// (PreparedState::section_base).
using ReachableFlags = std::vector<char>;
[[nodiscard]] std::expected<ReachableFlags, ElfError> reachable_flags(
    const PreparedState& state, std::span<const std::string* const> root_symbols);

}  // namespace ipu_elf::detail
