// Object inspection and the ELF reader on arbitrary bytes. Whatever the file
// holds, inspection returns a summary or an error, and a summary keeps its
// promises: the header facts it was accepted on, sorted name lists and
// relocation types that are ascending and unique. Inspection runs on the
// reader's parse, as a caller holding a reader would. The reader's accessors are
// walked as the linker walks them, section contents included (compressed
// sections are decompressed there).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  // Inspection reuses the reader's parse; bytes the reader refuses are
  // inspected afresh, which must then fail.
  const auto reader = ipu_elf::ObjectReader::from_bytes(bytes);
  if (reader) {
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
