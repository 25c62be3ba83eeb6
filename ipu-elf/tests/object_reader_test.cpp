// Test that the reader reports what a libelf-built object holds, in both
// classes and byte orders, and refuses malformed files saying what is wrong and where.

#include "ipu_elf/object_reader.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <elf.h>

#include "ipu_elf_test/object_builder.hpp"
#include "support/bytes.hpp"

namespace {

using namespace ipu_elf_test;
using ipu_elf::ObjectReader;

// The expectations below use the indices these calls produce: .text is section 1, .bss section 2,
// start symbol 1 and ext symbol 2, since index 0 is the null entry in both tables. Add new
// sections or symbols after the existing ones, or the numbers shift. The two relocations differ in
// kind, so .text gets both a .rela and a .rel section.
ObjectBuilder sample_builder() {
  ObjectBuilder builder;
  const auto text = builder.add_section(
      {.name = ".text", .contents = {0x19, 0, 0, 0, 0x45, 0, 0, 0}, .alignment = 8});
  builder.add_section({.name = ".bss", .type = kNobits, .flags = kAlloc | kWrite, .size = 32});
  builder.add_symbol({.name = "start", .value = 4, .shndx = text, .type = kFunc, .size = 4});
  const auto ext = builder.add_symbol({.name = "ext"});
  builder.add_relocation({.section = text, .offset = 0, .type = 3, .symbol = ext, .addend = -8});
  builder.add_relocation({.section = text, .offset = 4, .type = 8, .symbol = ext, .rela = false});
  return builder;
}

// Both fields hold the raw identification values: elf_class is 1 for ELF32 and 2 for ELF64, data
// is 1 for little-endian and 2 for big-endian.
struct Layout {
  int elf_class;
  int data;
};

class ReaderLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(ReaderLayouts, ReportsSectionsSymbolsAndRelocations) {
  ObjectBuilder builder = sample_builder();
  // The builder just records values until build() runs, so a class and byte order set after the
  // contents still shape the whole file.
  builder.elf_class(GetParam().elf_class).data(GetParam().data);
  const auto reader = ObjectReader::from_bytes(builder.build());
  ASSERT_TRUE(reader.has_value()) << reader.error().display();

  EXPECT_EQ(reader->header().elf_class, GetParam().elf_class);
  EXPECT_EQ(reader->header().data, GetParam().data);
  EXPECT_EQ(reader->header().machine, 248);
  EXPECT_EQ(reader->header().type, ET_REL);

  const auto sections = reader->sections();
  // An ASSERT rather than an EXPECT, because the lines below index entries 1 and 2 and must not
  // run on a shorter list.
  ASSERT_GE(sections.size(), 3u);
  EXPECT_EQ(sections[1].name.value(), ".text");
  EXPECT_EQ(sections[1].type, SHT_PROGBITS);
  EXPECT_EQ(sections[1].alignment, 8u);
  EXPECT_EQ(sections[2].name.value(), ".bss");
  EXPECT_EQ(sections[2].size, 32u);

  const auto text = reader->section_contents(1);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(text->begin(), text->end()),
            (std::vector<std::uint8_t>{0x19, 0, 0, 0, 0x45, 0, 0, 0}));
  // A NOBITS section has a size but no bytes in the file: .bss reports 32 above and still yields
  // empty contents.
  EXPECT_TRUE(reader->section_contents(2).value().empty());

  // The null symbol, start and ext make three, which puts start at index 1.
  ASSERT_EQ(reader->symbols().size(), 3u);
  const auto& start = reader->symbols()[1];
  EXPECT_EQ(start.name.value(), "start");
  EXPECT_EQ(start.value, 4u);
  EXPECT_EQ(start.size, 4u);
  EXPECT_EQ(start.binding, STB_GLOBAL);
  EXPECT_EQ(start.type, STT_FUNC);
  EXPECT_EQ(start.shndx, 1);

  // One call gathers the relocations of both tables that apply to section 1. The builder creates
  // .rela.text before .rel.text, and the expected order follows that.
  const auto relocations = reader->relocations(1);
  ASSERT_EQ(relocations.size(), 2u);
  EXPECT_EQ(relocations[0].type, 3u);
  EXPECT_EQ(relocations[0].symbol, 2u);
  EXPECT_EQ(relocations[0].addend, -8);
  EXPECT_EQ(relocations[0].format, ipu_elf::RelocationFormat::Rela);
  EXPECT_EQ(relocations[1].type, 8u);
  EXPECT_EQ(relocations[1].offset, 4u);
  // A .rel record has no addend field, so the reader reports 0; the format is what tells this
  // apart from a stored addend of 0.
  EXPECT_EQ(relocations[1].addend, 0);
  EXPECT_EQ(relocations[1].format, ipu_elf::RelocationFormat::Rel);
  EXPECT_EQ(relocations[0].target_section, 1u);
  EXPECT_EQ(relocations[1].target_section, 1u);
  // Both entries apply to section 1 but come from different tables, so the section that holds them
  // must differ while target_section stays the same.
  EXPECT_NE(relocations[0].relocation_section, relocations[1].relocation_section);
  EXPECT_TRUE(reader->relocations(2).empty());
}

// The four pairs cover ELF32 and ELF64, each in little-endian and big-endian form, with the same
// expectations for all of them.
INSTANTIATE_TEST_SUITE_P(BothClassesAndByteOrders, ReaderLayouts,
                         ::testing::Values(Layout{1, 1}, Layout{1, 2}, Layout{2, 1}, Layout{2, 2}));

TEST(ObjectReader, DecompressesCompressedSections) {
  ObjectBuilder builder;
  std::vector<std::uint8_t> payload(300);
  // The cast keeps the low 8 bits, so k = 37 gives 259, stored as 3. The varied bytes make a
  // shifted or cut result visible in the comparison.
  for (std::size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<std::uint8_t>(k * 7);
  builder.add_section({.name = ".text", .contents = payload, .compress = true});
  const auto reader = ObjectReader::from_bytes(builder.build());
  ASSERT_TRUE(reader.has_value()) << reader.error().display();
  // This proves that the section is stored compressed; without it the contents check below would
  // also pass on plain bytes.
  EXPECT_NE(reader->sections()[1].flags & SHF_COMPRESSED, 0u);
  // The second round asks for the same section again, so a result that is right just for the first
  // call would be caught.
  for (int round = 0; round < 2; ++round) {
    const auto contents = reader->section_contents(1);
    ASSERT_TRUE(contents.has_value()) << contents.error().display();
    EXPECT_EQ(std::vector<std::uint8_t>(contents->begin(), contents->end()), payload);
  }
}

TEST(ObjectReader, ReadsProgramSegments) {
  ObjectBuilder builder;
  builder.type(ET_EXEC).entry(0x4c000);
  builder.add_section({.name = ".text", .contents = {1, 2, 3, 4}, .address = 0x4c000});
  // The segment starts at file offset 0 and covers the first 16 bytes, which are the ELF
  // identification. That is why the first byte read back below is 0x7f. Its memory size of 32 is
  // larger than its file size, and the contents must have the file size.
  builder.add_segment({.offset = 0, .address = 0x4c000, .file_size = 16, .memory_size = 32});
  const auto reader = ObjectReader::from_bytes(builder.build());
  ASSERT_TRUE(reader.has_value()) << reader.error().display();
  EXPECT_EQ(reader->header().entry, 0x4c000u);
  ASSERT_EQ(reader->segments().size(), 1u);
  EXPECT_EQ(reader->segments()[0].virtual_address, 0x4c000u);
  EXPECT_EQ(reader->segments()[0].memory_size, 32u);
  const auto contents = reader->segment_contents(0);
  ASSERT_TRUE(contents.has_value());
  EXPECT_EQ(contents->size(), 16u);
  EXPECT_EQ((*contents)[0], 0x7f);
}

TEST(ObjectReader, RefusesMalformedInput) {
  std::vector<std::uint8_t> truncated = minimal_tile_object();
  // 60 bytes keep the 52-byte ELF32 file header whole but cut off the section header table, so the
  // failure comes from what the header points at.
  truncated.resize(60);
  const auto cut = ObjectReader::from_bytes(truncated);
  ASSERT_FALSE(cut.has_value());
  EXPECT_FALSE(cut.error().message().empty());

  const std::vector<std::uint8_t> text{'h', 'e', 'l', 'l', 'o'};
  const auto not_elf = ObjectReader::from_bytes(text);
  ASSERT_FALSE(not_elf.has_value());
  EXPECT_EQ(not_elf.error().message(),
            "not an ELF file: it does not begin with the ELF magic 7f 45 4c 46");
  EXPECT_FALSE(ObjectReader::from_bytes({}).has_value());
}

// What is wrong with a file header is said in terms of its fields, never as
// the ELF library's refusal.
TEST(ObjectReader, NamesWhatIsWrongWithTheFileHeader) {
  // Each case applies one damage to a fresh minimal object and gives the exact message expected.
  // The damage function takes the bytes by reference because it may shorten the file as well as
  // change it.
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::string message;
  };
  const Case cases[] = {
      {"no bytes", [](auto& b) { b.clear(); },
       "not an ELF file: it does not begin with the ELF magic 7f 45 4c 46"},
      {"magic only", [](auto& b) { b.resize(4); },
       "the file is 4 bytes long, shorter than the 16-byte ELF identification"},
      {"class 3", [](auto& b) { b[4] = 3; },
       "ELF class 3 (byte 4) is neither 1 (32-bit) nor 2 (64-bit)"},
      {"byte order 0", [](auto& b) { b[5] = 0; },
       "ELF data encoding 0 (byte 5) is neither 1 (little-endian) nor 2 (big-endian)"},
      {"header cut", [](auto& b) { b.resize(40); },
       "the file is 40 bytes long, shorter than the 52-byte ELF32 file header"},
      {"ELF64 header cut",
       [](auto& b) {
         // The class byte decides how long the header must be: 60 bytes would be enough for the
         // 52-byte ELF32 header but not for the 64-byte ELF64 one.
         b[4] = 2;
         b.resize(60);
       },
       "the file is 60 bytes long, shorter than the 64-byte ELF64 file header"},
      {"version 0", [](auto& b) { b[6] = 0; },
       "the ELF file header cannot be read (ELF version 0 at byte 6, expected 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The object is built anew for each case, so that one case's damage does not carry over into
    // the next.
    std::vector<std::uint8_t> bytes = minimal_tile_object();
    c.damage(bytes);
    const auto reader = ObjectReader::from_bytes(bytes);
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error().message(), c.message);
  }
}

TEST(ObjectReader, ReadsExtendedSectionIndices) {
  ObjectBuilder builder;
  builder.add_section({.name = ".text", .contents = {0, 0, 0, 0}});
  // The symbol's own 16-bit index field holds the marker 0xFFFF, and its real section index, 1,
  // goes to the .symtab_shndx table.
  builder.add_symbol({.name = "far", .shndx = kXindex, .type = kFunc, .extended_shndx = 1});
  const auto reader = ObjectReader::from_bytes(builder.build());
  ASSERT_TRUE(reader.has_value()) << reader.error().display();
  // The reader keeps the marker as it stands and reports the real index in a field of its own.
  EXPECT_EQ(reader->symbols()[1].shndx, kXindex.value);
  EXPECT_EQ(reader->symbols()[1].extended_shndx, 1u);
}

// Offsets of ELF32 header fields and of fields inside records.
constexpr std::size_t kShoff = 0x20;
constexpr std::size_t kShentsize = 0x2e;

// Returns the file offset of a section header, computed as e_shoff + index * e_shentsize. In the
// minimal object header 1 is at 0xe0 + 1 * 40 = 0x108. It reads 32-bit little-endian fields, so it
// fits ELF32 little-endian objects. Callers add 0x10 to reach sh_offset and 0x14 to reach sh_size.
std::uint32_t section_header(const std::vector<std::uint8_t>& bytes, std::size_t index) {
  return support::load_le32(bytes.data() + kShoff) +
         static_cast<std::uint32_t>(index * support::load_le16(bytes.data() + kShentsize));
}

TEST(ObjectReader, RefusesTablesAndDataOutsideTheFile) {
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::string message;
  };
  // The numbers in the messages come from the minimal object's layout: 8 headers of 40 bytes at
  // 0xe0 (224) end at 224 + 320 = 544, exactly the file's length, so dropping one byte already
  // cuts the table. The .text data starts at 0x34, right after the file header. A change to
  // minimal_tile_object changes these texts.
  const Case cases[] = {
      {"section headers cut off", [](auto& b) { b.resize(b.size() - 1); },
       "section header table (8 entries of 40 bytes at offset 0xe0) runs past the end of the "
       "file (543 bytes)"},
      {"section data beyond the end",
       [](auto& b) { support::store_le32(b.data() + section_header(b, 1) + 0x10, 0xFFFFFF00); },
       "section 1 (8 bytes at offset 0xffffff00) runs past the end of the file (544 bytes)"},
      {"section size beyond the end",
       [](auto& b) { support::store_le32(b.data() + section_header(b, 1) + 0x14, 0x7FFFFFFF); },
       "section 1 (2147483647 bytes at offset 0x34) runs past the end of the file (544 bytes)"},
      {"program headers beyond the end",
       [](auto& b) {
         // The minimal object has no program headers, so offset, count and entry size must be set
         // together to describe a table that lies outside the file.
         support::store_le32(b.data() + 0x1c, 0x10000);  // e_phoff
         support::store_le16(b.data() + 0x2c, 1);        // e_phnum
         support::store_le16(b.data() + 0x2a, 32);       // e_phentsize
       },
       "program header table (1 entry of 32 bytes at offset 0x10000) runs past the end of the "
       "file (544 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> bytes = minimal_tile_object();
    c.damage(bytes);
    // The ranges are checked while loading: from_bytes itself must fail, before a caller asks for
    // a section or segment.
    const auto reader = ObjectReader::from_bytes(bytes);
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error().message(), c.message);
  }
}

TEST(ObjectReader, KeepsUnreadableNamesAsErrors) {
  ObjectBuilder builder;
  const auto text = builder.add_section({.name = ".text", .contents = {0, 0, 0, 0}});
  builder.add_symbol({.name = "ok", .shndx = text});
  // The bytes c0 af are not valid UTF-8. The escape ends at the n of name because n is not a hex
  // digit; a letter from a to f there would be taken into the escape.
  builder.add_symbol({.name = "bad\xc0\xafname", .shndx = text});
  const auto reader = ObjectReader::from_bytes(builder.build());
  // One unreadable name must not fail the whole load. The error is kept in that symbol's name, and
  // the other symbols stay usable.
  ASSERT_TRUE(reader.has_value()) << reader.error().display();
  EXPECT_EQ(reader->symbols()[1].name.value(), "ok");
  ASSERT_FALSE(reader->symbols()[2].name.has_value());
  EXPECT_EQ(reader->symbols()[2].name.error().message(), "the name of symbol 2 is not valid UTF-8");

  // The entries are the null symbol, ok and the bad name, with indices 0 to 2, so 3 is the first
  // index out of range.
  EXPECT_EQ(reader->symbol(3).error().message(),
            "symbol index 3 is out of range: the symbol table has 3 entries");
  // The five sections are the null section, .text, .symtab, .strtab and .shstrtab.
  EXPECT_EQ(reader->section(99).error().message(),
            "section index 99 is out of range: the object has 5 sections");
  EXPECT_EQ(reader->section_contents(99).error().message(),
            "section index 99 is out of range: the object has 5 sections");
  // No segment was added, so even index 0 is out of range.
  EXPECT_EQ(reader->segment_contents(0).error().message(),
            "segment index 0 is out of range: the object has 0 program headers");
}

TEST(ObjectReader, DecompressesNonAllocatedSections) {
  ObjectBuilder builder;
  const std::vector<std::uint8_t> debug(200, 0x5a);
  // With flags 0 the section is not allocated, unlike the .text of the other compression tests,
  // which has the builder's default flags.
  builder.add_section(
      {.name = ".debug_info", .flags = 0, .contents = debug, .alignment = 1, .compress = true});
  const auto reader = ObjectReader::from_bytes(builder.build());
  ASSERT_TRUE(reader.has_value()) << reader.error().display();
  // The section header gives the stored, compressed size, while section_contents returns the full
  // 200 bytes.
  EXPECT_LT(reader->sections()[1].size, debug.size());
  const auto contents = reader->section_contents(1);
  ASSERT_TRUE(contents.has_value()) << contents.error().display();
  EXPECT_EQ(std::vector<std::uint8_t>(contents->begin(), contents->end()), debug);
}

TEST(ObjectReader, CorruptCompressedContentsAreAnObjectError) {
  ObjectBuilder builder;
  builder.add_section(
      {.name = ".text", .contents = std::vector<std::uint8_t>(200, 1), .compress = true});
  std::vector<std::uint8_t> bytes = builder.build();
  // Past the 12-byte compression header of ELF32 lies the zlib stream.
  const std::uint32_t offset = support::load_le32(bytes.data() + section_header(bytes, 1) + 0x10);
  // The XOR changes each of the first 8 bytes of the stream whatever its value was, and leaves the
  // compression header intact.
  for (std::size_t k = 12; k < 20; ++k) bytes[offset + k] ^= 0xFF;
  const auto reader = ObjectReader::from_bytes(bytes);
  // Loading does not decompress, so the damage goes unnoticed here and shows up when the contents
  // are asked for.
  ASSERT_TRUE(reader.has_value()) << reader.error().display();
  const auto contents = reader->section_contents(1);
  ASSERT_FALSE(contents.has_value());
  EXPECT_EQ(contents.error().message(),
            "section 1 cannot be decompressed: its compression header or compressed data are "
            "damaged");
}

}  // namespace
