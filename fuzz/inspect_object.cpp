// Object inspection and the ELF reader on arbitrary bytes. Whatever the file
// holds, inspection returns a summary or an error, and a summary keeps its
// promises: the header facts it was accepted on, sorted name lists and
// relocation types that are ascending and unique. Inspection runs on the
// reader's parse, as a caller holding a reader would. The reader's accessors are
// walked as the linker walks them, section contents included (compressed
// sections are decompressed there). What the reader accepts it has read whole:
// every section the header counts, every entry of the symbol and relocation
// tables, names from string tables only.

#include <elf.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.hpp"
#include "ipu_elf/inspect.hpp"
#include "ipu_elf/object_reader.hpp"
#include "support/bytes.hpp"

namespace {

// Every accessor of a reader that took the bytes.
void walk_reader(const ipu_elf::ObjectReader& reader) {
  for (std::size_t i = 0; i < reader.sections().size(); ++i) {
    const auto section = reader.section(i);
    if (!section) {
      fuzz::render(section.error());
      continue;
    }
    const auto contents = reader.section_contents(i);
    if (!contents) fuzz::render(contents.error());
    (void)reader.relocations(i);
  }
  for (std::size_t i = 0; i < reader.symbols().size(); ++i) {
    if (const auto symbol = reader.symbol(i); !symbol) fuzz::render(symbol.error());
  }
  for (const ipu_elf::ProgramSegment& segment : reader.segments()) {
    const auto contents = reader.segment_contents(segment.index);
    if (!contents) fuzz::render(contents.error());
  }
}

// Nothing of an accepted object is silently missing.
void check_whole(const ipu_elf::ObjectReader& reader) {
  const ipu_elf::FileHeader& header = reader.header();
  const auto sections = reader.sections();
  if (header.section_header_count != 0) {
    fuzz::check(sections.size() == header.section_header_count, "sections are missing");
  } else if (!sections.empty()) {
    fuzz::check(sections.size() == sections[0].size, "extended numbering: sections are missing");
  }
  if (sections.empty()) {
    fuzz::check(reader.symbols().empty(), "symbols without sections");
    return;
  }
  const std::size_t names = header.section_name_table_index == SHN_XINDEX
                                ? sections[0].link
                                : header.section_name_table_index;
  if (names != SHN_UNDEF) {
    fuzz::check(names < sections.size() && sections[names].type == SHT_STRTAB,
                "section names from no string table");
  }

  const auto symtab = std::find_if(sections.begin(), sections.end(),
                                   [](const ipu_elf::Section& s) { return s.type == SHT_SYMTAB; });
  if (symtab == sections.end()) {
    fuzz::check(reader.symbols().empty(), "symbols without a symbol table");
  } else if (symtab->size == 0) {
    fuzz::check(reader.symbols().empty(), "symbols from an empty symbol table");
  } else {
    fuzz::check(symtab->size % symtab->entry_size == 0 &&
                    reader.symbols().size() == symtab->size / symtab->entry_size,
                "symbols are missing");
    fuzz::check(symtab->link < sections.size() && sections[symtab->link].type == SHT_STRTAB,
                "symbol names from no string table");
    const bool extended = std::any_of(sections.begin(), sections.end(), [&](const auto& s) {
      return s.type == SHT_SYMTAB_SHNDX && s.link == symtab->index;
    });
    for (const ipu_elf::Symbol& symbol : reader.symbols()) {
      fuzz::check(extended || symbol.shndx != SHN_XINDEX,
                  "an extended section index without its table");
    }
  }

  std::vector<std::size_t> expected(sections.size(), 0);  // relocations by target section
  for (const ipu_elf::Section& table : sections) {
    if ((table.type != SHT_REL && table.type != SHT_RELA) || table.size == 0) continue;
    fuzz::check(table.size % table.entry_size == 0, "a relocation table of partial entries");
    if (table.info != 0 && table.info < sections.size()) {
      expected[table.info] += table.size / table.entry_size;
    }
  }
  for (const ipu_elf::Section& target : sections) {
    fuzz::check(reader.relocations(target.index).size() == expected[target.index],
                "relocations are missing");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  // Inspection reuses the reader's parse; bytes the reader refuses are
  // inspected afresh, which must then fail.
  const auto reader = ipu_elf::ObjectReader::from_bytes(bytes);
  if (reader) {
    check_whole(*reader);
    walk_reader(*reader);
  } else {
    fuzz::render(reader.error());
  }
  const bool readable = reader.has_value();
  const auto summary = readable ? ipu_elf::inspect_object(*reader) : ipu_elf::inspect_object(bytes);
  if (!summary) {
    fuzz::render(summary.error());
    return 0;
  }
  fuzz::check(size >= 20 && data[4] == 1 && data[5] == 1, "accepted a non-ELF32LE header");
  fuzz::check(support::load_le16(data + 18) == ipu_elf::kIpuTileMachine,
              "accepted another machine");
  fuzz::check(readable, "inspected an object the reader refuses");
  fuzz::check(summary->architecture == "IPU tile", "architecture is not an IPU tile object");
  fuzz::check(std::is_sorted(summary->defined_symbols.begin(), summary->defined_symbols.end()),
              "defined symbols are not sorted");
  fuzz::check(std::is_sorted(summary->undefined_symbols.begin(), summary->undefined_symbols.end()),
              "undefined symbols are not sorted");
  fuzz::check(std::adjacent_find(summary->relocation_types.begin(), summary->relocation_types.end(),
                                 [](std::uint32_t a, std::uint32_t b) { return a >= b; }) ==
                  summary->relocation_types.end(),
              "relocation types are not ascending and unique");
  for (const auto& name : summary->defined_symbols)
    fuzz::check(!name.empty(), "empty defined name");
  for (const auto& name : summary->undefined_symbols) {
    fuzz::check(!name.empty(), "empty undefined name");
  }
  return 0;
}
