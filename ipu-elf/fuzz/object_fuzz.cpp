// Feeds arbitrary bytes to the object reader and to inspection, touching
// every table and every section's contents: nothing may crash, read out of
// bounds or leak, whatever the file claims about itself.

#include <cstddef>
#include <cstdint>
#include <span>

#include "ipu_elf/classify.hpp"
#include "ipu_elf/inspect.hpp"
#include "ipu_elf/object_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  (void)ipu_elf::inspect_object(bytes);

  auto reader = ipu_elf::ObjectReader::from_bytes(bytes);
  if (!reader) return 0;
  std::size_t sum = 0;
  for (const ipu_elf::Section& section : reader->sections()) {
    if (auto contents = reader->section_contents(section.index)) {
      for (const std::uint8_t byte : *contents) sum += byte;
    }
    sum += ipu_elf::is_placeable(section) ? 1 : 0;
    for (const ipu_elf::Relocation& relocation : reader->relocations(section.index)) {
      const auto target = ipu_elf::relocation_target(relocation);
      if (target.kind == ipu_elf::RelocationTarget::Kind::Symbol) {
        if (auto symbol = reader->symbol(target.symbol)) sum += ipu_elf::is_definition(**symbol);
      }
    }
  }
  for (const ipu_elf::ProgramSegment& segment : reader->segments()) {
    if (auto contents = reader->segment_contents(segment.index)) sum += contents->size();
  }
  return sum == 0xFFFFFFFF ? 1 : 0;
}
