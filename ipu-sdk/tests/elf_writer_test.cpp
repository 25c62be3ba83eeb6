// Tests that the ELF files the SDK writes read back as what they should be,
// through the project's own ELF reader and object inspection.

#include <gtest/gtest.h>

#include <elf.h>

#include "ipu_elf/inspect.hpp"
#include "ipu_elf/object_reader.hpp"
#include "ipu_sdk/assembler.hpp"
#include "ipu_sdk/elf_writer.hpp"

namespace ipu_sdk {
namespace {

// Takes one source through assembler and writer, then looks at the bytes twice: inspect_object for
// the summary of names, and ObjectReader for header fields, relocations and symbol order.
TEST(ElfWriter, RelocatableObjectReadsBack) {
  auto object = assemble(R"(
    .section .text.a, "ax", @progbits
    .globl start
start:
    setzi $m0, far
    call $m10, helper
helper:
    br $m10
    .data
    .weak table
table:
    .word start + 8
    .bss
    .zero 12
  )",
                         "src/a.S");
  ASSERT_TRUE(object.has_value()) << object.error().display();
  auto elf = write_relocatable(*object);
  ASSERT_TRUE(elf.has_value()) << elf.error().display();

  auto summary = ipu_elf::inspect_object(*elf);
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  EXPECT_EQ(summary->architecture, "IPU tile");
  // The object's own sections keep source order, followed by a .rela section for each one that has
  // relocations, then the tables. .bss has none and so gets no .rela.bss.
  EXPECT_EQ(summary->sections,
            (std::vector<std::string>{".text.a", ".data", ".bss", ".rela.text.a", ".rela.data",
                                      ".symtab", ".strtab", ".shstrtab"}));
  // Listed by name rather than by position: start comes before helper in the source.
  EXPECT_EQ(summary->defined_symbols, (std::vector<std::string>{"helper", "start", "table"}));
  EXPECT_EQ(summary->undefined_symbols, (std::vector<std::string>{"far"}));
  // Each type once: setzi immediate, data word and branch target, under the numbers that the
  // assembler tests pin.
  EXPECT_EQ(summary->relocation_types, (std::vector<std::uint32_t>{3, 4, 8}));

  auto reader = ipu_elf::ObjectReader::from_bytes(*elf);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->header().elf_class, ELFCLASS32);
  EXPECT_EQ(reader->header().data, ELFDATA2LSB);
  EXPECT_EQ(reader->header().type, ET_REL);
  EXPECT_EQ(reader->header().machine, 248);
  // The reader counts ELF's null section at index 0, which the summary leaves out. So .text.a is
  // 1, .data 2 and .bss 3, and .symtab further down is 6.
  const auto& bss = reader->sections()[3];
  EXPECT_EQ(bss.type, SHT_NOBITS);
  EXPECT_EQ(bss.size, 12u);
  // The call to the local label goes through the section symbol with the
  // label's offset as addend, so no local name reaches the linker.
  const auto relocations = reader->relocations(1);
  ASSERT_EQ(relocations.size(), 2u);
  EXPECT_EQ(relocations[1].type, 8u);
  // helper follows two four-byte instructions.
  EXPECT_EQ(relocations[1].addend, 8);
  EXPECT_EQ((*reader->symbol(relocations[1].symbol))->type, STT_SECTION);
  EXPECT_EQ(*(*reader->symbol(relocations[0].symbol))->name, "far");
  // Locals come first, and sh_info points at the first global.
  const auto& symtab = reader->sections()[6];
  for (const auto& symbol : reader->symbols()) {
    // An equality of two conditions, so it fails for a local after sh_info as well as for a global
    // before it.
    EXPECT_EQ(symbol.binding == STB_LOCAL, symbol.index < symtab.info) << symbol.index;
  }
  // Index 0 is ELF's null symbol. The file symbol carries only the last part of the path
  // "src/a.S".
  EXPECT_EQ(*reader->symbols()[1].name, "a.S");
  EXPECT_EQ(reader->symbols()[1].type, STT_FILE);
}

// The symbol and string tables are written even when there is nothing to put in them, so the
// result remains readable.
TEST(ElfWriter, EmptyObjectIsStillAnObject) {
  auto elf = write_relocatable(AssembledObject{});
  ASSERT_TRUE(elf.has_value()) << elf.error().display();
  auto summary = ipu_elf::inspect_object(*elf);
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  EXPECT_EQ(summary->sections, (std::vector<std::string>{".symtab", ".strtab", ".shstrtab"}));
  EXPECT_TRUE(summary->defined_symbols.empty());
}

TEST(ElfWriter, RefusesMoreSectionsThanSectionIndicesHold) {
  AssembledObject object;
  // One more than the limit in the message. The sections carry no bytes and no relocations, so
  // their number alone causes the refusal.
  object.sections.resize(32639);
  for (std::size_t i = 0; i < object.sections.size(); ++i) {
    object.sections[i].name = ".s" + std::to_string(i);
  }
  auto elf = write_relocatable(object);
  ASSERT_FALSE(elf.has_value());
  EXPECT_EQ(elf.error().display(),
            "ELF error: 32639 sections do not fit an ELF32 object (at most 32638)");
}

// The entry lies inside the first segment, one instruction after its start. The symbol at 0x90000
// lies in neither segment, and writing has to succeed regardless.
TEST(ElfWriter, ExecutableHasOneLoadSegmentPerSegment) {
  Executable executable;
  executable.entry = 0x4C004;
  executable.segments.push_back({0x4C000, {1, 2, 3, 4, 5, 6, 7, 8}, false});
  executable.segments.push_back({0x5C000, {9, 9, 9, 9}, true});
  executable.symbols = {{"start", 0x4C004}, {"elsewhere", 0x90000}};
  auto elf = write_executable(executable);
  ASSERT_TRUE(elf.has_value()) << elf.error().display();
  auto reader = ipu_elf::ObjectReader::from_bytes(*elf);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->header().type, ET_EXEC);
  EXPECT_EQ(reader->header().machine, 248);
  EXPECT_EQ(reader->header().entry, 0x4C004u);
  ASSERT_EQ(reader->segments().size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& segment = reader->segments()[i];
    EXPECT_EQ(segment.type, PT_LOAD);
    EXPECT_EQ(segment.virtual_address, executable.segments[i].address);
    EXPECT_EQ(segment.file_size, executable.segments[i].bytes.size());
    // Equal to the file size, so no segment has a zero-filled tail that a loader would have to
    // add.
    EXPECT_EQ(segment.memory_size, executable.segments[i].bytes.size());
    const auto contents = reader->segment_contents(i);
    ASSERT_TRUE(contents.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(contents->begin(), contents->end()),
              executable.segments[i].bytes);
  }
  // The third member of a segment decides only the write flag; both are readable and executable.
  EXPECT_EQ(reader->segments()[0].flags, PF_R | PF_X);
  EXPECT_EQ(reader->segments()[1].flags, PF_R | PF_W | PF_X);
}

}  // namespace
}  // namespace ipu_sdk
