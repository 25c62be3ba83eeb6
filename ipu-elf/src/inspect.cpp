/*
 * Turns the bytes of one object into a summary of its symbols, relocation types and section names.
 * The inspect_object overloads share one route: check_header turns away foreign input, an
 * ObjectReader supplies the parsed view, and summarise collects from it. They differ in whether
 * the bytes are borrowed, handed over or already held by a reader. The first failure ends the
 * call. Symbol and relocation lists come out sorted, while section names keep the reader's order.
 */
#include "ipu_elf/inspect.hpp"

#include <elf.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "ipu_elf/classify.hpp"
#include "ipu_elf/object_reader.hpp"
#include "support/bytes.hpp"

namespace ipu_elf {

namespace {

// The header is judged from its bytes before libelf sees the file, so that a
// foreign object gets the message about what it is, not a parse failure.
std::expected<void, ElfError> check_header(std::span<const std::uint8_t> bytes) {
  // The length test comes first so that short input is not indexed; 20 bytes reach just past the
  // machine field, which is loaded from bytes 18 and 19.
  const bool elf32_le = bytes.size() >= 20 && bytes[0] == 0x7F && bytes[1] == 'E' &&
                        bytes[2] == 'L' && bytes[3] == 'F' && bytes[4] == ELFCLASS32 &&
                        bytes[5] == ELFDATA2LSB;
  if (!elf32_le) return std::unexpected(ElfError::link("kernel object is not little-endian ELF32"));
  const std::uint16_t machine = support::load_le16(bytes.data() + 18);
  if (machine != kIpuTileMachine) {
    return std::unexpected(
        ElfError::link(fmt::format("ELF machine 0x{:x} is not an IPU tile object", machine)));
  }
  return {};
}

// The summary of an object whose header has passed.
ObjectSummary summarise(const ObjectReader& reader) {
  ObjectSummary summary;
  for (const Symbol& symbol : reader.symbols()) {
    // An unreadable name counts as empty.
    if (!symbol.name || symbol.name->empty() || symbol.type == STT_FILE) continue;
    const std::string& name = *symbol.name;
    // A symbol that is neither undefined nor a definition goes into neither list.
    if (is_undefined(symbol)) {
      summary.undefined_symbols.push_back(name);
    } else if (is_definition(symbol)) {
      summary.defined_symbols.push_back(name);
    }
  }
  // std::string compares as unsigned bytes through char_traits<char>::compare.
  std::sort(summary.defined_symbols.begin(), summary.defined_symbols.end());
  std::sort(summary.undefined_symbols.begin(), summary.undefined_symbols.end());

  for (const Section& section : reader.sections()) {
    for (const Relocation& relocation : reader.relocations(section.index)) {
      summary.relocation_types.push_back(relocation.type);
    }
  }
  // std::unique drops only adjacent repeats, hence the sort first: 5, 2, 5 becomes 2, 5, 5 and
  // then 2, 5.
  std::sort(summary.relocation_types.begin(), summary.relocation_types.end());
  summary.relocation_types.erase(
      std::unique(summary.relocation_types.begin(), summary.relocation_types.end()),
      summary.relocation_types.end());

  summary.architecture = "IPU tile";
  for (const Section& section : reader.sections()) {
    // Section 0 is ELF's reserved null entry, not a real section.
    if (section.index == 0 || !section.name.has_value()) continue;
    summary.sections.push_back(*section.name);
  }
  return summary;
}

}  // namespace

std::expected<ObjectSummary, ElfError> inspect_object(std::span<const std::uint8_t> bytes) {
  if (auto header = check_header(bytes); !header) return std::unexpected(std::move(header.error()));
  auto reader = ObjectReader::from_bytes(bytes);
  if (!reader) return std::unexpected(std::move(reader.error()));
  return summarise(*reader);
}

std::expected<ObjectSummary, ElfError> inspect_object(std::vector<std::uint8_t>&& bytes) {
  // The check has to read the vector before the next line moves it into the reader.
  if (auto header = check_header(bytes); !header) return std::unexpected(std::move(header.error()));
  auto reader = ObjectReader::from_owned(std::move(bytes));
  if (!reader) return std::unexpected(std::move(reader.error()));
  return summarise(*reader);
}

std::expected<ObjectSummary, ElfError> inspect_object(const ObjectReader& reader) {
  if (auto header = check_header(reader.bytes()); !header) {
    return std::unexpected(std::move(header.error()));
  }
  return summarise(reader);
}

}  // namespace ipu_elf
