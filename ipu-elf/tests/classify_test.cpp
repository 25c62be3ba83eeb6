// Test the classification rules on raw section and symbol records: which
// sections are placed, where symbols live and which ones are definitions.

#include "ipu_elf/classify.hpp"

#include <elf.h>

#include <gtest/gtest.h>

namespace {

using namespace ipu_elf;

// Builds section and symbol records in memory and checks the classification functions against
// them, so no ELF file is read. The helpers section() and symbol() fill in the fields that the
// cases vary and leave the rest at their defaults. Two tests walk tables of such records, with a
// trace that names the failing row; the other two check single records for names, bindings and
// relocation targets. The tests share no state, so their order does not matter.
Section section(std::uint32_t type, std::uint64_t flags) {
  Section s;
  s.type = type;
  s.flags = flags;
  return s;
}

TEST(Classify, PlaceableSections) {
  struct Case {
    const char* what;
    std::uint32_t type;
    std::uint64_t flags;
    bool placeable;
    // A section that is not placeable is not reported as uninitialised either: thread-local bss is
    // SHT_NOBITS and still expects false here.
    bool uninitialised;
  };
  // SHF_ALLOC is required of SHT_PROGBITS but not of SHT_NOBITS: with flags 0 the first is refused
  // and the second accepted. SHF_TLS rules out data and bss, but not a section that also has
  // SHF_EXECINSTR. For notes and init arrays SHF_ALLOC is not enough.
  const Case cases[] = {
      {"code", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, true, false},
      {"data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, true, false},
      {"non-allocated progbits", SHT_PROGBITS, 0, false, false},
      {"thread-local data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE | SHF_TLS, false, false},
      {"thread-local code", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR | SHF_TLS, true, false},
      {"bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, true, true},
      {"nobits without alloc", SHT_NOBITS, 0, true, true},
      {"thread-local bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE | SHF_TLS, false, false},
      {"symbol table", SHT_SYMTAB, 0, false, false},
      {"allocated note", SHT_NOTE, SHF_ALLOC, false, false},
      {"init array", SHT_INIT_ARRAY, SHF_ALLOC | SHF_WRITE, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_placeable(section(c.type, c.flags)), c.placeable);
    EXPECT_EQ(is_uninitialised(section(c.type, c.flags)), c.uninitialised);
  }
}

// The extended index matters only when shndx is SHN_XINDEX; the other cases leave it at 0.
Symbol symbol(std::uint16_t shndx, std::uint8_t binding, std::uint8_t type, std::string name = "x",
              std::uint32_t extended = 0) {
  Symbol s;
  s.name = std::move(name);
  s.shndx = shndx;
  s.binding = binding;
  s.type = type;
  s.extended_shndx = extended;
  return s;
}

TEST(Classify, SymbolPlacementAndDefinitions) {
  using P = SymbolPlacement;
  struct Case {
    const char* what;
    Symbol symbol;
    P placement;
    // Holds a value exactly in the rows placed in a section; undefined, absolute, common and
    // unplaced symbols have no index.
    std::optional<std::size_t> section;
    bool definition;
  };
  // A "$" name stops a symbol from being a definition only if it is also local and untyped; the
  // rows around "$d" change one of these at a time. The type can outrank the index: SHN_ABS gives
  // Absolute, but None for STT_FILE. An index of 70000 does not fit the 16-bit shndx, so it comes
  // from extended_shndx.
  const Case cases[] = {
      {"undefined", symbol(SHN_UNDEF, STB_GLOBAL, STT_NOTYPE), P::Undefined, {}, false},
      {"global function", symbol(2, STB_GLOBAL, STT_FUNC), P::Section, 2, true},
      {"local object", symbol(3, STB_LOCAL, STT_OBJECT), P::Section, 3, true},
      {"weak untyped", symbol(1, STB_WEAK, STT_NOTYPE), P::Section, 1, true},
      {"local label", symbol(1, STB_LOCAL, STT_NOTYPE, "loop"), P::Section, 1, true},
      {"local $ label", symbol(1, STB_LOCAL, STT_NOTYPE, "$d"), P::Section, 1, false},
      {"global $ label", symbol(1, STB_GLOBAL, STT_NOTYPE, "$d"), P::Section, 1, true},
      {"local $ function", symbol(1, STB_LOCAL, STT_FUNC, "$f"), P::Section, 1, true},
      {"section symbol", symbol(1, STB_LOCAL, STT_SECTION, ""), P::Section, 1, false},
      {"absolute", symbol(SHN_ABS, STB_GLOBAL, STT_NOTYPE), P::Absolute, {}, false},
      {"absolute object", symbol(SHN_ABS, STB_GLOBAL, STT_OBJECT), P::Absolute, {}, false},
      {"file", symbol(SHN_ABS, STB_LOCAL, STT_FILE, "a.S"), P::None, {}, false},
      {"common", symbol(SHN_COMMON, STB_GLOBAL, STT_OBJECT), P::Common, {}, false},
      {"extended index", symbol(SHN_XINDEX, STB_GLOBAL, STT_FUNC, "x", 70000), P::Section, 70000,
       true},
      {"processor-specific index", symbol(0xFF00, STB_GLOBAL, STT_FUNC), P::None, {}, false},
      {"thread-local", symbol(1, STB_GLOBAL, STT_TLS), P::Section, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(symbol_placement(c.symbol), c.placement);
    EXPECT_EQ(symbol_section_index(c.symbol), c.section);
    EXPECT_EQ(is_definition(c.symbol), c.definition);
    // Ties the two shorthand predicates to the placement, so they cannot drift apart from it.
    EXPECT_EQ(is_undefined(c.symbol), c.placement == P::Undefined);
    EXPECT_EQ(is_absolute(c.symbol), c.placement == P::Absolute);
  }
}

TEST(Classify, UnreadableNameCountsAsEmpty) {
  Symbol s = symbol(1, STB_LOCAL, STT_NOTYPE);
  // The name holds either a string or the error from reading it, and classification must go on
  // without the string.
  s.name = std::unexpected(ObjectError("invalid string offset"));
  EXPECT_EQ(name_or_empty(s), "");
  EXPECT_TRUE(is_definition(s));  // an empty name does not begin with "$"
}

TEST(Classify, BindingsAndRelocationTargets) {
  EXPECT_FALSE(is_global(symbol(1, STB_LOCAL, STT_FUNC)));
  EXPECT_TRUE(is_global(symbol(1, STB_GLOBAL, STT_FUNC)));
  EXPECT_TRUE(is_global(symbol(1, STB_WEAK, STT_FUNC)));
  EXPECT_TRUE(is_weak(symbol(1, STB_WEAK, STT_FUNC)));
  EXPECT_FALSE(is_weak(symbol(1, STB_GLOBAL, STT_FUNC)));

  // A relocation left at its defaults refers to no symbol, which makes its target absolute.
  Relocation absolute;
  EXPECT_EQ(relocation_target(absolute).kind, RelocationTarget::Kind::Absolute);
  EXPECT_EQ(relocation_target(absolute).debug(), "Absolute");
  Relocation named;
  named.symbol = 3;
  EXPECT_EQ(relocation_target(named), (RelocationTarget{RelocationTarget::Kind::Symbol, 3}));
  EXPECT_EQ(relocation_target(named).debug(), "Symbol(SymbolIndex(3))");
}

}  // namespace
