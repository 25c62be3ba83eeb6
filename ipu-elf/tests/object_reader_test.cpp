// Test that the reader reports what a libelf-built object holds, in both
// classes and byte orders, and refuses malformed files with libelf's message.

#include "ipu_elf/object_reader.hpp"

#include <gtest/gtest.h>

#include <elf.h>

#include "ipu_elf_test/object_builder.hpp"

namespace {

using namespace ipu_elf_test;
using ipu_elf::ObjectReader;

ObjectBuilder sample_builder() {
  ObjectBuilder builder;
  const std::size_t text =
      builder.add_section({.name = ".text", .contents = {0x19, 0, 0, 0, 0x45, 0, 0, 0}, .alignment = 8});
  builder.add_section({.name = ".bss", .type = kNobits, .flags = kAlloc | kWrite, .size = 32});
  builder.add_symbol({.name = "start", .value = 4, .shndx = static_cast<std::uint16_t>(text),
                      .type = kFunc, .size = 4});
  const std::size_t ext = builder.add_symbol({.name = "ext"});
  builder.add_relocation({.section = text, .offset = 0, .type = 3,
                          .symbol = static_cast<std::uint32_t>(ext), .addend = -8});
  builder.add_relocation({.section = text, .offset = 4, .type = 8,
                          .symbol = static_cast<std::uint32_t>(ext), .rela = false});
  return builder;
}

struct Layout {
  int elf_class;
  int data;
};

class ReaderLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(ReaderLayouts, ReportsSectionsSymbolsAndRelocations) {
  ObjectBuilder builder = sample_builder();
  builder.elf_class(GetParam().elf_class).data(GetParam().data);
  const auto reader = ObjectReader::from_bytes(builder.build());
  ASSERT_TRUE(reader.has_value()) << reader.error().display();

  EXPECT_EQ(reader->header().elf_class, GetParam().elf_class);
  EXPECT_EQ(reader->header().data, GetParam().data);
  EXPECT_EQ(reader->header().machine, 248);
  EXPECT_EQ(reader->header().type, ET_REL);

  const auto sections = reader->sections();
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
  EXPECT_TRUE(reader->section_contents(2).value().empty());

  ASSERT_EQ(reader->symbols().size(), 3u);
  const auto& start = reader->symbols()[1];
  EXPECT_EQ(start.name.value(), "start");
  EXPECT_EQ(start.value, 4u);
  EXPECT_EQ(start.size, 4u);
  EXPECT_EQ(start.binding, STB_GLOBAL);
  EXPECT_EQ(start.type, STT_FUNC);
  EXPECT_EQ(start.shndx, 1);

  const auto relocations = reader->relocations(1);
  ASSERT_EQ(relocations.size(), 2u);
  EXPECT_EQ(relocations[0].type, 3u);
  EXPECT_EQ(relocations[0].symbol, 2u);
  EXPECT_EQ(relocations[0].addend, -8);
  EXPECT_EQ(relocations[0].format, ipu_elf::RelocationFormat::Rela);
  EXPECT_EQ(relocations[1].type, 8u);
  EXPECT_EQ(relocations[1].offset, 4u);
  EXPECT_EQ(relocations[1].addend, 0);
  EXPECT_EQ(relocations[1].format, ipu_elf::RelocationFormat::Rel);
  EXPECT_TRUE(reader->relocations(2).empty());
}

INSTANTIATE_TEST_SUITE_P(BothClassesAndByteOrders, ReaderLayouts,
                         ::testing::Values(Layout{1, 1}, Layout{1, 2}, Layout{2, 1}, Layout{2, 2}));

TEST(ObjectReader, DecompressesCompressedSections) {
  ObjectBuilder builder;
  std::vector<std::uint8_t> payload(300);
  for (std::size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<std::uint8_t>(k * 7);
  builder.add_section({.name = ".text", .contents = payload, .compress = true});
  const auto reader = ObjectReader::from_bytes(builder.build());
  ASSERT_TRUE(reader.has_value()) << reader.error().display();
  EXPECT_NE(reader->sections()[1].flags & SHF_COMPRESSED, 0u);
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
  std::vector<std::uint8_t> truncated = minimal_colossus_object();
  truncated.resize(60);
  const auto cut = ObjectReader::from_bytes(truncated);
  ASSERT_FALSE(cut.has_value());
  EXPECT_FALSE(cut.error().message().empty());

  const std::vector<std::uint8_t> text{'h', 'e', 'l', 'l', 'o'};
  const auto not_elf = ObjectReader::from_bytes(text);
  ASSERT_FALSE(not_elf.has_value());
  EXPECT_EQ(not_elf.error().message(), "not an ELF object");
  EXPECT_FALSE(ObjectReader::from_bytes({}).has_value());
}

}  // namespace
