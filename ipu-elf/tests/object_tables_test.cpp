// Test that the reader, and so inspection, refuses every object whose tables
// cannot be read whole: header tables with entries of another size, a
// section-name table index that names no string table, a symbol table whose
// names have no string table, an extended section index without its table,
// and tables that are not whole entries of their format. Each case is a small
// well-formed object damaged in place; each refusal says which table, which
// index and which value, and why.

#include <elf.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipu_elf/inspect.hpp"
#include "ipu_elf/object_reader.hpp"
#include "ipu_elf_test/object_builder.hpp"
#include "support/bytes.hpp"

namespace {

using namespace ipu_elf_test;
using ipu_elf::ObjectReader;
using Bytes = std::vector<std::uint8_t>;

// ELF32 file-header fields.
constexpr std::size_t kPhoff = 0x1c;
constexpr std::size_t kShoff = 0x20;
constexpr std::size_t kPhentsize = 0x2a;
constexpr std::size_t kPhnum = 0x2c;
constexpr std::size_t kShentsize = 0x2e;
constexpr std::size_t kShnum = 0x30;
constexpr std::size_t kShstrndx = 0x32;
// ELF32 section-header fields.
constexpr std::size_t kType = 0x04;
constexpr std::size_t kFlags = 0x08;
constexpr std::size_t kSize = 0x14;
constexpr std::size_t kLink = 0x18;
constexpr std::size_t kEntsize = 0x24;
constexpr std::size_t kShdrSize = 40;
// ELF32 symbol fields.
constexpr std::size_t kSymShndx = 0x0e;

std::uint8_t* shdr(Bytes& b, std::size_t index) {
  return b.data() + support::load_le32(b.data() + kShoff) + index * kShdrSize;
}

// The index of the first section of this type; the builder lays out its
// objects as .text .data .bss .rela.text .symtab .strtab [.symtab_shndx] .shstrtab.
std::size_t of_type(Bytes& b, std::uint32_t type) {
  const std::size_t count = support::load_le16(b.data() + kShnum);
  for (std::size_t k = 1; k < count; ++k) {
    if (support::load_le32(shdr(b, k) + kType) == type) return k;
  }
  ADD_FAILURE() << "no section of type " << type;
  return 0;
}

void set32(Bytes& b, std::size_t index, std::size_t field, std::uint32_t value) {
  support::store_le32(shdr(b, index) + field, value);
}
std::uint32_t get32(Bytes& b, std::size_t index, std::size_t field) {
  return support::load_le32(shdr(b, index) + field);
}

// The symbol with this index, in the file.
std::uint8_t* symbol(Bytes& b, std::size_t index) {
  return b.data() + get32(b, of_type(b, SHT_SYMTAB), 0x10) + index * 16;
}

// minimal_tile_object with one symbol in section 1 through the extended
// index table.
Bytes extended_index_object() {
  ObjectBuilder builder;
  const auto text = builder.add_section({.name = ".text", .contents = {0, 0, 0, 0}});
  builder.add_symbol({.name = "near", .shndx = text, .type = kFunc});
  builder.add_symbol({.name = "far", .shndx = kXindex, .type = kFunc, .extended_shndx = 1});
  return builder.build();
}

struct Case {
  const char* what;
  std::function<Bytes()> object;
  std::function<void(Bytes&)> damage;
  std::string message;
};

void expect_refused(const Case& c) {
  SCOPED_TRACE(c.what);
  Bytes bytes = c.object();
  ASSERT_TRUE(ObjectReader::from_bytes(bytes).has_value()) << "the object before its damage";
  c.damage(bytes);
  const auto reader = ObjectReader::from_bytes(bytes);
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().message(), c.message);
  const auto summary = ipu_elf::inspect_object(bytes);
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error().display(), "object error: " + c.message);
}

TEST(ObjectTables, HeaderTablesOfAnotherEntrySizeAreRefused) {
  const Case cases[] = {
      // Smaller entries once sized the bounds check, so a table cut off
      // partway passed as no sections at all.
      {"section headers of 32 bytes, the table cut off", minimal_tile_object,
       [](Bytes& b) {
         support::store_le16(b.data() + kShentsize, 32);
         b.resize(b.size() - 20);
       },
       "section header table: entry size 32 (e_shentsize) is not 40, the size of an ELF32 "
       "section header"},
      {"section headers of 48 bytes", minimal_tile_object,
       [](Bytes& b) { support::store_le16(b.data() + kShentsize, 48); },
       "section header table: entry size 48 (e_shentsize) is not 40, the size of an ELF32 "
       "section header"},
      {"section headers of 0 bytes with extended numbering", minimal_tile_object,
       [](Bytes& b) {
         support::store_le16(b.data() + kShnum, 0);
         support::store_le16(b.data() + kShentsize, 0);
       },
       "section header table: entry size 0 (e_shentsize) is not 40, the size of an ELF32 "
       "section header"},
      {"program headers of 40 bytes", minimal_tile_object,
       [](Bytes& b) {
         support::store_le32(b.data() + kPhoff, 0x34);
         support::store_le16(b.data() + kPhnum, 1);
         support::store_le16(b.data() + kPhentsize, 40);
       },
       "program header table: entry size 40 (e_phentsize) is not 32, the size of an ELF32 "
       "program header"},
      // With extended numbering the count comes from section 0, and a table
      // that cannot hold it is not read as no sections.
      {"extended numbering with more sections than the table holds", minimal_tile_object,
       [](Bytes& b) {
         support::store_le16(b.data() + kShnum, 0);
         set32(b, 0, kSize, 9);
       },
       "section header table (9 entries of 40 bytes at offset 0xe0) runs past the end of the "
       "file (544 bytes)"},
  };
  for (const Case& c : cases) expect_refused(c);
}

TEST(ObjectTables, SectionNamesWithoutAStringTableAreRefused) {
  const Case cases[] = {
      {"e_shstrndx past the last section", minimal_tile_object,
       [](Bytes& b) { support::store_le16(b.data() + kShstrndx, 8); },
       "section-name string table index 8 (e_shstrndx) is out of range: the object has 8 "
       "sections"},
      {"e_shstrndx naming the symbol table", minimal_tile_object,
       [](Bytes& b) { support::store_le16(b.data() + kShstrndx, 5); },
       "section-name string table index 5 (e_shstrndx) names section 5, of type 2, not a string "
       "table (SHT_STRTAB, 3)"},
      {"the section-name table retyped", minimal_tile_object,
       [](Bytes& b) { set32(b, 7, kType, SHT_PROGBITS); },
       "section-name string table index 7 (e_shstrndx) names section 7, of type 1, not a string "
       "table (SHT_STRTAB, 3)"},
      {"SHN_XINDEX with section 0's sh_link past the last section", minimal_tile_object,
       [](Bytes& b) {
         support::store_le16(b.data() + kShstrndx, SHN_XINDEX);
         set32(b, 0, kLink, 1000);
       },
       "section-name string table index 1000 (sh_link of section 0, as e_shstrndx is "
       "SHN_XINDEX) is out of range: the object has 8 sections"},
      {"SHN_XINDEX with section 0's sh_link naming .text", minimal_tile_object,
       [](Bytes& b) {
         support::store_le16(b.data() + kShstrndx, SHN_XINDEX);
         set32(b, 0, kLink, 1);
       },
       "section-name string table index 1 (sh_link of section 0, as e_shstrndx is SHN_XINDEX) "
       "names section 1, of type 1, not a string table (SHT_STRTAB, 3)"},
  };
  for (const Case& c : cases) expect_refused(c);
}

TEST(ObjectTables, SymbolNamesWithoutAStringTableAreRefused) {
  const Case cases[] = {
      {"sh_link past the last section", minimal_tile_object,
       [](Bytes& b) { set32(b, of_type(b, SHT_SYMTAB), kLink, 40); },
       "symbol table .symtab (section 5): its string table index 40 (sh_link) is out of range: "
       "the object has 8 sections"},
      {"sh_link naming the symbol table itself", minimal_tile_object,
       [](Bytes& b) { set32(b, 5, kLink, 5); },
       "symbol table .symtab (section 5): its string table index 5 (sh_link) names the symbol "
       "table itself"},
      {"the string table retyped", minimal_tile_object,
       [](Bytes& b) { set32(b, get32(b, 5, kLink), kType, SHT_PROGBITS); },
       "symbol table .symtab (section 5): its string table index 6 (sh_link) names .strtab "
       "(section 6), of type 1, not a string table (SHT_STRTAB, 3)"},
      {"sh_link naming the null section", minimal_tile_object,
       [](Bytes& b) { set32(b, 5, kLink, 0); },
       "symbol table .symtab (section 5): its string table index 0 (sh_link) names section 0, "
       "of type 0, not a string table (SHT_STRTAB, 3)"},
  };
  for (const Case& c : cases) expect_refused(c);
}

TEST(ObjectTables, ExtendedIndicesWithoutTheirTableAreRefused) {
  const Case cases[] = {
      // The check once ran before the symbol was read, so such a symbol
      // passed as defined in section 0.
      {"a symbol with SHN_XINDEX in an object without the table", minimal_tile_object,
       [](Bytes& b) { support::store_le16(symbol(b, 1) + kSymShndx, SHN_XINDEX); },
       "symbol 1 of symbol table .symtab (section 5) has an extended section index "
       "(SHN_XINDEX), but no extended section index table (SHT_SYMTAB_SHNDX) belongs to the "
       "symbol table"},
      {"the table linked to another section", extended_index_object,
       [](Bytes& b) { set32(b, of_type(b, SHT_SYMTAB_SHNDX), kLink, 1); },
       "symbol 2 of symbol table .symtab (section 2) has an extended section index "
       "(SHN_XINDEX), but no extended section index table (SHT_SYMTAB_SHNDX) belongs to the "
       "symbol table"},
      {"the table one entry short", extended_index_object,
       [](Bytes& b) { set32(b, of_type(b, SHT_SYMTAB_SHNDX), kSize, 8); },
       "extended section index table .symtab_shndx (section 4): 2 entries, fewer than the 3 "
       "symbols of symbol table .symtab (section 2)"},
  };
  for (const Case& c : cases) expect_refused(c);
}

TEST(ObjectTables, TablesOfPartialEntriesAreRefused) {
  const Case cases[] = {
      {"a symbol table of 50 bytes", minimal_tile_object, [](Bytes& b) { set32(b, 5, kSize, 50); },
       "symbol table .symtab (section 5): size 50 is not a multiple of the entry size 16"},
      {"symbols of 12 bytes", minimal_tile_object, [](Bytes& b) { set32(b, 5, kEntsize, 12); },
       "symbol table .symtab (section 5): entry size 12 (sh_entsize) is not 16, the size of an "
       "ELF32 symbol"},
      {"a compressed symbol table", minimal_tile_object,
       [](Bytes& b) { set32(b, 5, kFlags, get32(b, 5, kFlags) | SHF_COMPRESSED); },
       "symbol table .symtab (section 5) is compressed (SHF_COMPRESSED): a table is read as it "
       "is stored"},
      {"a RELA table of 8 bytes", minimal_tile_object,
       [](Bytes& b) { set32(b, of_type(b, SHT_RELA), kSize, 8); },
       "relocation table .rela.text (section 4): size 8 is not a multiple of the entry size 12"},
      {"RELA entries of 8 bytes", minimal_tile_object,
       [](Bytes& b) { set32(b, of_type(b, SHT_RELA), kEntsize, 8); },
       "relocation table .rela.text (section 4): entry size 8 (sh_entsize) is not 12, the size "
       "of an ELF32 RELA relocation"},
      // A RELA table retyped REL keeps its 12-byte entries.
      {"a RELA table retyped REL", minimal_tile_object,
       [](Bytes& b) { set32(b, of_type(b, SHT_RELA), kType, SHT_REL); },
       "relocation table .rela.text (section 4): entry size 12 (sh_entsize) is not 8, the size "
       "of an ELF32 REL relocation"},
      {"a REL table of 12 bytes", minimal_tile_object,
       [](Bytes& b) {
         const std::size_t rela = of_type(b, SHT_RELA);
         set32(b, rela, kType, SHT_REL);
         set32(b, rela, kEntsize, 8);
       },
       "relocation table .rela.text (section 4): size 12 is not a multiple of the entry size 8"},
      {"an extended index table of 10 bytes", extended_index_object,
       [](Bytes& b) { set32(b, of_type(b, SHT_SYMTAB_SHNDX), kSize, 10); },
       "extended section index table .symtab_shndx (section 4): size 10 is not a multiple of "
       "the entry size 4"},
      {"extended index entries of 0 bytes", extended_index_object,
       [](Bytes& b) { set32(b, of_type(b, SHT_SYMTAB_SHNDX), kEntsize, 0); },
       "extended section index table .symtab_shndx (section 4): entry size 0 (sh_entsize) is "
       "not 4, the size of an ELF32 extended section index"},
      // Without a readable name the table is named by its index alone.
      {"a nameless symbol table of 50 bytes", minimal_tile_object,
       [](Bytes& b) {
         set32(b, 5, 0, 0xFFFF);  // sh_name past the end of .shstrtab
         set32(b, 5, kSize, 50);
       },
       "symbol table (section 5): size 50 is not a multiple of the entry size 16"},
  };
  for (const Case& c : cases) expect_refused(c);
}

// What the format allows stays readable: empty tables whatever their entry
// sizes, an object that says it has no section names, and extended numbering
// that agrees with the table.
TEST(ObjectTables, WellFormedVariantsAreAccepted) {
  struct Variant {
    const char* what;
    std::function<void(Bytes&)> change;
    std::size_t sections;  // named sections in the summary
    std::size_t symbols;   // defined and undefined
  };
  const Variant variants[] = {
      {"as built", [](Bytes&) {}, 7, 3},
      {"an empty relocation table of entry size 0",
       [](Bytes& b) {
         set32(b, 4, kSize, 0);
         set32(b, 4, kEntsize, 0);
       },
       7, 3},
      {"no program headers, any entry size",
       [](Bytes& b) { support::store_le16(b.data() + kPhentsize, 7); }, 7, 3},
      {"no section names (e_shstrndx SHN_UNDEF)",
       [](Bytes& b) { support::store_le16(b.data() + kShstrndx, SHN_UNDEF); }, 0, 3},
      {"extended numbering",
       [](Bytes& b) {
         support::store_le16(b.data() + kShnum, 0);
         set32(b, 0, kSize, 8);
         set32(b, 0, kLink, support::load_le16(b.data() + kShstrndx));
         support::store_le16(b.data() + kShstrndx, SHN_XINDEX);
       },
       7, 3},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.what);
    Bytes bytes = minimal_tile_object();
    v.change(bytes);
    const auto summary = ipu_elf::inspect_object(bytes);
    ASSERT_TRUE(summary.has_value()) << summary.error().display();
    EXPECT_EQ(summary->sections.size(), v.sections);
    EXPECT_EQ(summary->defined_symbols.size() + summary->undefined_symbols.size(), v.symbols);
  }
  const auto extended = ObjectReader::from_bytes(extended_index_object());
  ASSERT_TRUE(extended.has_value()) << extended.error().display();
  EXPECT_EQ(extended->symbols()[2].extended_shndx, 1u);
}

}  // namespace
