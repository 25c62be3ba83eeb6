// Test that inspection refuses everything but ELF32 little-endian IPU tile
// objects with the exact messages, and summarises symbols, sections and
// relocation types by the shared classification rules.

#include "ipu_elf/inspect.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "ipu_elf/object_reader.hpp"
#include "ipu_elf_test/object_builder.hpp"
#include "support/bytes.hpp"

namespace {

using namespace ipu_elf_test;
using ipu_elf::ElfError;
using ipu_elf::inspect_object;
using Strings = std::vector<std::string>;

// An object with one four-byte .text section and the given header fields. Class 1 is ELF32 and 2
// is ELF64, data 1 is little-endian and 2 is big-endian. The combination (1, 1, 248) is the one
// inspection accepts, so changing a single argument isolates a single reason for refusal.
std::vector<std::uint8_t> object_with(int elf_class, int data, std::uint16_t machine) {
  ObjectBuilder builder;
  builder.elf_class(elf_class).data(data).machine(machine);
  builder.add_section({.name = ".text", .contents = {0, 0, 0, 0}});
  return builder.build();
}

TEST(InspectObject, RefusesForeignObjectsBeforeParsing) {
  // The two-byte machine field starts at offset 18, so 19 bytes hold the magic, class and data
  // encoding but only half of the machine. Inspection has to refuse this by length before it reads
  // that field.
  std::vector<std::uint8_t> nineteen = object_with(1, 1, 248);
  nineteen.resize(19);
  std::vector<std::uint8_t> not_elf = object_with(1, 1, 248);
  not_elf[1] = 'X';
  const std::string not_elf32 = "link error: kernel object is not little-endian ELF32";
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string display;
  };
  // The rows with a wrong class or byte order keep machine 248, so only the class or byte order
  // can be what refuses them. The last two rows are proper little-endian ELF32 and get as far as
  // the machine check, whose message prints the number in hex: 62 is 0x3e and 40 is 0x28.
  const Case cases[] = {
      {"empty file", {}, not_elf32},
      {"19 bytes beginning with the magic", nineteen, not_elf32},
      {"wrong magic", not_elf, not_elf32},
      {"big-endian ELF32 of machine 248", object_with(1, 2, 248), not_elf32},
      {"little-endian ELF64 of machine 248", object_with(2, 1, 248), not_elf32},
      {"x86-64 machine", object_with(1, 1, 62),
       "link error: ELF machine 0x3e is not an IPU tile object"},
      {"ARM machine", object_with(1, 1, 40),
       "link error: ELF machine 0x28 is not an IPU tile object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto summary = inspect_object(c.bytes);
    ASSERT_FALSE(summary.has_value());
    EXPECT_EQ(summary.error().kind(), ElfError::Kind::Link);
    EXPECT_EQ(summary.error().display(), c.display);
    // An object that parses is refused alike when inspected through its reader.
    if (const auto reader = ipu_elf::ObjectReader::from_bytes(c.bytes)) {
      const auto again = inspect_object(*reader);
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error(), summary.error());
    }
  }
}

// Inspection can be given a view of the bytes, a parsed reader or a vector handed over as a
// temporary. All three must agree, so the summary of the bytes is checked first and then serves as
// the reference for the other two.
TEST(InspectObject, ReaderAndOwnedBytesGiveTheSummaryOfTheBytes) {
  ObjectBuilder builder;
  const auto text =
      builder.add_section({.name = ".text", .contents = std::vector<std::uint8_t>(8)});
  const auto target = builder.add_symbol({.name = "ext"});
  builder.add_symbol({.name = "main", .shndx = text, .type = kFunc});
  builder.add_relocation({.section = text, .offset = 0, .type = 3, .symbol = target});
  const std::vector<std::uint8_t> bytes = builder.build();

  const auto summary = inspect_object(bytes);
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  EXPECT_EQ(summary->defined_symbols, (Strings{"main"}));
  const auto reader = ipu_elf::ObjectReader::from_bytes(bytes);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(inspect_object(*reader), summary);
  // The copy is passed as a temporary, which leaves `bytes` intact while the call receives a
  // vector of its own.
  EXPECT_EQ(inspect_object(std::vector<std::uint8_t>(bytes)), summary);
}

TEST(InspectObject, MalformedTileObjectIsAnObjectError) {
  std::vector<std::uint8_t> bytes = minimal_tile_object();
  // The header table needs 8 * 40 = 320 bytes from offset 0xe0 (224), so it ends at 544. Cutting 8
  // bytes leaves 536, and the last entry no longer fits. The ELF header is untouched, so the
  // refusal comes from parsing and has kind Object instead of Link.
  bytes.resize(bytes.size() - 8);  // the section headers sit at the end
  const auto summary = inspect_object(bytes);
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error().kind(), ElfError::Kind::Object);
  EXPECT_EQ(summary.error().display(),
            "object error: section header table (8 entries of 40 bytes at offset 0xe0) runs past "
            "the end of the file (536 bytes)");
  ASSERT_NE(summary.error().source(), nullptr);
}

// The symbols cover the cases that decide where a name goes. Six must end up in neither list: the
// file and section symbols, the "$d" marker, the name that is not UTF-8, the absolute SIZE and the
// common `shared`. Local, weak and untyped symbols still count as defined when they lie in a
// section.
TEST(InspectObject, ClassifiesSymbols) {
  ObjectBuilder builder;
  const auto text =
      builder.add_section({.name = ".text", .contents = std::vector<std::uint8_t>(16)});
  const auto data =
      builder.add_section({.name = ".data", .flags = kAlloc | kWrite, .contents = {1, 2, 3, 4}});
  builder.add_symbol({.name = "kernel.S", .shndx = kAbs, .binding = kLocal, .type = kFile});
  builder.add_symbol({.name = ".text", .shndx = text, .binding = kLocal, .type = kSectionType});
  builder.add_symbol({.name = "$d", .shndx = data, .binding = kLocal});
  builder.add_symbol({.name = "untyped_label", .shndx = text, .binding = kLocal});
  builder.add_symbol(
      {.name = "code_label", .value = 4, .shndx = text, .binding = kLocal, .type = kFunc});
  builder.add_symbol({.name = "data_label", .shndx = data, .binding = kLocal, .type = kObject});
  builder.add_symbol({.name = "twice", .shndx = text, .binding = kLocal});
  builder.add_symbol({.name = "twice", .shndx = data, .binding = kLocal});
  builder.add_symbol({.name = "\xff\xfe", .shndx = text, .binding = kLocal});  // not UTF-8
  builder.add_symbol({.name = "Zeta", .shndx = text, .type = kFunc});
  builder.add_symbol({.name = "\xc3\xa9t\xc3\xa9", .shndx = text, .type = kFunc});
  builder.add_symbol({.name = "_weak", .shndx = text, .binding = kWeak});
  builder.add_symbol({.name = "SIZE", .value = 64, .shndx = kAbs});
  builder.add_symbol({.name = "shared", .shndx = kCommon, .type = kObject});
  // No section index is given for these three, which makes them undefined. The name `abort` is
  // added twice, once weak, to show that repeated names are kept.
  builder.add_symbol({.name = "memcpy"});
  builder.add_symbol({.name = "abort", .binding = kWeak});
  builder.add_symbol({.name = "abort"});

  const auto summary = inspect_object(builder.build());
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  EXPECT_EQ(summary->architecture, "IPU tile");
  // Names are sorted by byte value, whatever order they were added in: "Z" (0x5a) comes before "_"
  // (0x5f), which comes before the lower-case letters, and the name starting with 0xc3 is last.
  // Both symbols called `twice` stay in the list.
  EXPECT_EQ(summary->defined_symbols, (Strings{"Zeta", "_weak", "code_label", "data_label", "twice",
                                               "twice", "untyped_label", "\xc3\xa9t\xc3\xa9"}));
  EXPECT_EQ(summary->undefined_symbols, (Strings{"abort", "abort", "memcpy"}));
}

TEST(InspectObject, ListsSectionNamesInHeaderOrder) {
  ObjectBuilder builder;
  builder.add_section({.name = ".text", .contents = {0, 0, 0, 0}});
  builder.add_section({.name = "", .flags = 0, .contents = {1}});
  builder.add_section({.name = ".lost", .flags = 0, .contents = {2}});
  builder.add_section({.name = ".bss", .type = kNobits, .flags = kAlloc | kWrite, .size = 8});
  std::vector<std::uint8_t> bytes = builder.build();
  // Point the name of section 3 past the end of the string table.
  const std::uint32_t shoff = support::load_le32(bytes.data() + 0x20);
  // Offsets 0x20 and 0x2e of an ELF32 header hold the section table's offset and its entry size.
  // The name offset is the first field of a section header, so the store goes to the very start of
  // entry 3. Entry 0 is the null section, which makes entry 3 the one called ".lost".
  const std::uint16_t shentsize = support::load_le16(bytes.data() + 0x2e);
  support::store_le32(bytes.data() + shoff + 3 * shentsize, 0xFFFF);

  const auto summary = inspect_object(bytes);
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  // An unreadable name drops that section from the list without failing the inspection, whereas a
  // name that is really empty is kept. The null section is not listed.
  EXPECT_EQ(summary->sections, (Strings{".text", "", ".bss", ".symtab", ".strtab", ".shstrtab"}));
}

TEST(InspectObject, CollectsRelocationTypesSortedAndUnique) {
  ObjectBuilder builder;
  const auto text =
      builder.add_section({.name = ".text", .contents = std::vector<std::uint8_t>(16)});
  const auto data = builder.add_section(
      {.name = ".data", .flags = kAlloc | kWrite, .contents = std::vector<std::uint8_t>(8)});
  const auto target = builder.add_symbol({.name = "ext"});
  // Types 4, 2, 4 and 9 are added across two sections, in both relocation forms (with and without
  // addend) and once without a symbol. The result is 2, 4, 9, so neither the form nor a missing
  // symbol keeps a type out.
  builder.add_relocation({.section = text, .offset = 0, .type = 4, .symbol = target});
  builder.add_relocation(
      {.section = text, .offset = 4, .type = 2, .symbol = target, .rela = false});
  builder.add_relocation({.section = data, .offset = 0, .type = 4, .symbol = target});
  builder.add_relocation({.section = data, .offset = 4, .type = 9, .symbol = kNoSymbol});
  const auto summary = inspect_object(builder.build());
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  EXPECT_EQ(summary->relocation_types, (std::vector<std::uint32_t>{2, 4, 9}));

  const auto plain = inspect_object(object_with(1, 1, 248));
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->relocation_types.empty());
}

// Only the sections enumerated from index 1 have relocations: a relocation
// section whose sh_info is 0, as a dynamic .rel.dyn is, adds no types.
TEST(InspectObject, RelocationsOfSectionZeroAreNotCounted) {
  ObjectBuilder builder;
  const auto text =
      builder.add_section({.name = ".text", .contents = std::vector<std::uint8_t>(8)});
  const auto target = builder.add_symbol({.name = "ext"});
  builder.add_relocation({.section = text, .offset = 0, .type = 4, .symbol = target});
  // This relocation section is still listed by name, as ".rel", but its type 7 must not reach the
  // summary.
  builder.add_relocation(
      {.section = SectionIndex{0}, .offset = 0, .type = 7, .symbol = target, .rela = false});
  const auto summary = inspect_object(builder.build());
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  EXPECT_EQ(summary->relocation_types, (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(summary->sections,
            (Strings{".text", ".rela.text", ".rel", ".symtab", ".strtab", ".shstrtab"}));
}

// A table with no entries has nothing to read, wherever its offset points.
TEST(InspectObject, EmptyTablesPastTheEndAreNotRefused) {
  ObjectBuilder builder;
  builder.add_section({.name = ".text", .contents = std::vector<std::uint8_t>(8)});
  builder.add_section({.name = ".empty", .flags = kAlloc, .contents = {}});
  std::vector<std::uint8_t> bytes = builder.build();
  support::store_le32(bytes.data() + 0x1c, 0xFFFFFF00);  // e_phoff, with e_phnum 0
  const std::uint32_t shoff = support::load_le32(bytes.data() + 0x20);
  // Entry 2 is ".empty", as entry 0 is the null section, and 0x10 is the place of the offset field
  // within a 40-byte header. Its size stays zero, so no byte would be read from the offset stored
  // here.
  support::store_le32(bytes.data() + shoff + 2 * 40 + 0x10, 0xFFFFFF00);  // .empty's sh_offset
  const auto summary = inspect_object(bytes);
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  // The summary leaves out the null section, so ".empty" is at position 1 here, while the reader
  // below counts header entries and finds it at 2.
  EXPECT_EQ(summary->sections.at(1), ".empty");

  const auto reader = ipu_elf::ObjectReader::from_bytes(bytes);
  ASSERT_TRUE(reader.has_value());
  const auto contents = reader->section_contents(2);
  ASSERT_TRUE(contents.has_value()) << contents.error().display();
  EXPECT_TRUE(contents->empty());
  EXPECT_TRUE(reader->segments().empty());
}

}  // namespace
