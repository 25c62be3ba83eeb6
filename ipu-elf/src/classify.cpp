/*
 * Turns raw ELF fields into the distinctions the linker works with: which sections get an address,
 * where a symbol lives, what counts as a definition and what a relocation refers to. The functions
 * are pure and keep no state. symbol_placement is the central case split, and symbol_section_index
 * and is_absolute are built on it.
 */
#include "ipu_elf/classify.hpp"

#include <elf.h>

#include <fmt/format.h>

namespace ipu_elf {

namespace {

// 0xFF00 to 0xFFFE: SHN_LORESERVE up to, not including, SHN_XINDEX.
bool is_reserved_index(std::uint16_t shndx) {
  return shndx >= SHN_LORESERVE && shndx != SHN_XINDEX;
}

}  // namespace

// SHF_ALLOC is asked of PROGBITS sections only; NOBITS sections need just be free of SHF_TLS.
// Other section types, such as notes and symbol tables, are never placeable.
bool is_placeable(const Section& section) {
  const bool tls = (section.flags & SHF_TLS) != 0;
  if (section.type == SHT_PROGBITS) {
    // Thread-local data has no single address; thread-local code still runs
    // from one, so only the non-executable kind is left out.
    const bool executable = (section.flags & SHF_EXECINSTR) != 0;
    return (section.flags & SHF_ALLOC) != 0 && !(tls && !executable);
  }
  return section.type == SHT_NOBITS && !tls;
}

bool is_uninitialised(const Section& section) {
  return section.type == SHT_NOBITS && is_placeable(section);
}

SymbolPlacement symbol_placement(const Symbol& symbol) {
  switch (symbol.shndx) {
    case SHN_UNDEF: return SymbolPlacement::Undefined;
    case SHN_ABS:
      // A file symbol carries SHN_ABS too, but names a source file and has no address.
      return symbol.type == STT_FILE ? SymbolPlacement::None : SymbolPlacement::Absolute;
    case SHN_COMMON: return SymbolPlacement::Common;
    case SHN_XINDEX: return SymbolPlacement::Section;
    default:
      // An index of 5 is an ordinary section, while 0xFF05 lies in the reserved range and names
      // none.
      return is_reserved_index(symbol.shndx) ? SymbolPlacement::None : SymbolPlacement::Section;
  }
}

std::optional<std::size_t> symbol_section_index(const Symbol& symbol) {
  if (symbol_placement(symbol) != SymbolPlacement::Section) return std::nullopt;
  // The 16-bit field cannot hold a section index such as 70000, so the real one comes from the
  // extended table.
  if (symbol.shndx == SHN_XINDEX) return symbol.extended_shndx;
  return symbol.shndx;
}

bool is_undefined(const Symbol& symbol) { return symbol.shndx == SHN_UNDEF; }

bool is_absolute(const Symbol& symbol) {
  return symbol_placement(symbol) == SymbolPlacement::Absolute;
}

// Absolute and common symbols are not definitions, as SHN_ABS and SHN_COMMON fall in the reserved
// range, whereas SHN_XINDEX passes. A local untyped symbol whose name cannot be read still counts
// as one.
bool is_definition(const Symbol& symbol) {
  if (symbol.shndx == SHN_UNDEF || is_reserved_index(symbol.shndx)) return false;
  if (symbol.type == STT_OBJECT || symbol.type == STT_FUNC) return true;
  if (symbol.type != STT_NOTYPE) return false;
  // Local untyped "$" names are mapping symbols ($d, $x...), not labels.
  return symbol.binding != STB_LOCAL || !(symbol.name && symbol.name->starts_with('$'));
}

bool is_global(const Symbol& symbol) { return symbol.binding != STB_LOCAL; }

bool is_weak(const Symbol& symbol) { return symbol.binding == STB_WEAK; }

// An unreadable name and a truly empty one look the same to the caller.
std::string name_or_empty(const Symbol& symbol) {
  return symbol.name.has_value() ? *symbol.name : std::string();
}

std::string RelocationTarget::debug() const {
  if (kind == Kind::Absolute) return "Absolute";
  return fmt::format("Symbol(SymbolIndex({}))", symbol);
}

RelocationTarget relocation_target(const Relocation& relocation) {
  if (relocation.symbol == 0) return {};
  return {RelocationTarget::Kind::Symbol, relocation.symbol};
}

}  // namespace ipu_elf
