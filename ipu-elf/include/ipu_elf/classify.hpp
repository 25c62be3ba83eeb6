#pragma once
// How this system reads ELF sections, symbols and relocations. Object
// inspection, section reachability and the tile linker all decide with these
// functions, so a section the linker places is the one inspection counts and
// a symbol reachability roots on is the one the linker defines.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "ipu_elf/object_reader.hpp"

namespace ipu_elf {

// A section that occupies tile addresses: allocated PROGBITS (not
// thread-local data), or NOBITS that is not thread-local whatever its flags.
[[nodiscard]] bool is_placeable(const Section& section);
// A placeable NOBITS section: zero-filled image bytes with no file content.
[[nodiscard]] bool is_uninitialised(const Section& section);

// Where a symbol lives, from its st_shndx.
enum class SymbolPlacement : std::uint8_t {
  Undefined,  // SHN_UNDEF
  Absolute,   // SHN_ABS, file symbols excepted
  Common,     // SHN_COMMON
  Section,    // a real section, possibly through SHN_XINDEX
  None,       // any other reserved index, and file symbols at SHN_ABS
};

[[nodiscard]] SymbolPlacement symbol_placement(const Symbol& symbol);
// The section-header index of the symbol's section, for Section placement only.
[[nodiscard]] std::optional<std::size_t> symbol_section_index(const Symbol& symbol);

[[nodiscard]] bool is_undefined(const Symbol& symbol);
[[nodiscard]] bool is_absolute(const Symbol& symbol);
// Code, data, or an untyped label that is not a local "$" mapping symbol, in
// a section or SHN_XINDEX; absolute, common, section and file symbols never are.
[[nodiscard]] bool is_definition(const Symbol& symbol);
// Any binding other than STB_LOCAL, weak symbols included.
[[nodiscard]] bool is_global(const Symbol& symbol);
[[nodiscard]] bool is_weak(const Symbol& symbol);
// The symbol's name, or the empty string where an unreadable name is tolerated.
[[nodiscard]] std::string name_or_empty(const Symbol& symbol);

// What a relocation resolves against: the symbol with an index, or nothing
// (symbol index 0), in which case the target is absolute.
struct RelocationTarget {
  enum class Kind : std::uint8_t { Absolute, Symbol };
  Kind kind = Kind::Absolute;
  std::size_t symbol = 0;  // the symbol-table index, for Kind::Symbol

  // "Absolute" or "Symbol(SymbolIndex(3))", as messages show a target.
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const RelocationTarget&, const RelocationTarget&) = default;
};

[[nodiscard]] RelocationTarget relocation_target(const Relocation& relocation);

}  // namespace ipu_elf
