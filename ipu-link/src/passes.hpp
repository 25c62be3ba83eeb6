#pragma once
// The passes of one link after reachability and placement, over prepared
// objects.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu_elf/error.hpp"
#include "ipu_link/link.hpp"
#include "ipu_link/placement.hpp"
#include "prepared.hpp"

namespace ipu_elf::detail {

using SymbolTable = support::SymbolMap;

// Placed sections by (object, section) index: what `placement` finds by
// searching, in constant time.
class PlacementIndex {
 public:
  PlacementIndex(const PreparedState& state, std::span<const PlacedSection> placed);
  [[nodiscard]] const PlacedSection* find(std::size_t object_index,
                                          std::size_t section_index) const;

 private:
  static constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
  std::span<const PlacedSection> placed_;
  std::span<const std::size_t> section_base_;  // PreparedState::section_base
  std::vector<std::size_t> slots_;             // by section number
};

// A name's value in one link, by its number in PreparedState::names.
struct ResolvedName {
  std::uint32_t value = 0;
  bool present = false;
};

using Externals = support::SymbolMap;

// The values of the numbered names: definitions in placed sections and
// absolute globals of every object, then the externals over them.
[[nodiscard]] std::expected<std::vector<ResolvedName>, ElfError> resolve_names(
    const PreparedState& state, const PlacementIndex& placed, const Externals& externals);

// The linked symbol table: the resolved names and every external, in name
// order. Only a link that needs the table itself builds it.
[[nodiscard]] SymbolTable symbol_table(const PreparedState& state,
                                       std::span<const ResolvedName> resolved,
                                       const Externals& externals);

// The value `name` has in that table, looked up without building it.
[[nodiscard]] std::optional<std::uint32_t> linked_value(const PreparedState& state,
                                                        std::span<const ResolvedName> resolved,
                                                        const Externals& externals,
                                                        const std::string& name);

// A relocation whose target is an external: its field is all that changes
// when only the externals' values do.
struct ExternalSite {
  std::size_t section_offset = 0;  // of its section in the image
  std::size_t section_size = 0;
  std::size_t offset = 0;     // of the field in its section
  std::uint32_t name_id = 0;  // of the external's name
  // The relocation itself, by its object, section and index there: its
  // type, addend and what a failure names.
  std::size_t object_index = 0;
  std::size_t section_index = 0;
  std::size_t relocation = 0;
};

// What a recording relocation pass keeps. Sites of names flagged in
// `external` are recorded and left unapplied; every field's image range is
// kept, so that overlaps with the recorded ones can be found.
struct RelocationRecord {
  std::vector<char> external;  // by name number
  std::vector<ExternalSite> sites;
  struct Field {
    std::size_t start = 0;
    std::size_t width = 0;
    bool external = false;
  };
  std::vector<Field> fields;
};

// Applies every relocation of every placed section to `image`; with a
// record, external sites are recorded instead, after the checks that do not
// depend on their values.
[[nodiscard]] std::expected<void, ElfError> relocate(
    const PreparedState& state, std::span<const PlacedSection> sections,
    const PlacementIndex& placed, std::span<const ResolvedName> symbols,
    std::span<std::uint8_t> image, std::uint32_t image_base, RelocationRecord* record = nullptr);

// S + addend of `relocation` as the relocation pass checks it, `s` being
// the value of the symbol it is against. The addend comes with its
// relocation, so that the unsigned S and the signed addend cannot change
// places.
[[nodiscard]] std::expected<std::uint64_t, ElfError> relocation_value(
    std::uint64_t s, const PreparedRelocation& relocation);

// What a recording link keeps besides its image.
struct LinkRecord {
  std::size_t reached_sections = 0;
  RelocationRecord relocations;
};

// Every pass of a link after preparation, in order, with `externals` in
// place of the options' own. `log` emits the link's events after the first
// (the caller's); a link with a record leaves the external sites unapplied
// (see RelocationRecord). With `symbols` Omitted the image's table is left
// empty, though the events still show the table the link resolved.
[[nodiscard]] std::expected<LinkedImage, ElfError> link_passes(const PreparedState& state,
                                                               const LinkOptions& options,
                                                               const Externals& externals, bool log,
                                                               LinkRecord* record,
                                                               LinkedSymbols symbols);

// The link's log events: "linking tile image", the symbol table as "resolved
// linked symbols" renders it, and "tile image linked" with the number of
// symbols the link resolved.
void log_start(std::size_t objects, const LinkOptions& options);
[[nodiscard]] std::string render_symbols(const SymbolTable& symbols);
void log_linked(const LinkedImage& image, std::size_t symbols);

}  // namespace ipu_elf::detail
