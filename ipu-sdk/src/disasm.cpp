/*
 * Turns a popc container or a bare ELF file into a text listing of tile instructions. A container
 * is first unwrapped to its object, and the bytes must then pass the check for a little-endian
 * ELF32 tile file before the ELF reader parses them. From there an executable is listed by
 * loadable segment at its virtual addresses, and a relocatable object by executable section from
 * offset 0, with its relocations as notes. Both paths share one word printer, which looks up
 * labels and notes by the address it prints, so their keys must use the same base as the bytes.
 */
#include "ipu_sdk/disasm.hpp"

#include <elf.h>

#include <map>

#include <fmt/format.h>

#include "ipu_elf/inspect.hpp"
#include "ipu_elf/object_reader.hpp"
#include "ipu_isa/instruction.hpp"
#include "ipu_sdk/container.hpp"
#include "support/bytes.hpp"

namespace ipu_sdk {

namespace {

void list_words(std::string& out, std::uint64_t base, std::span<const std::uint8_t> bytes,
                const std::multimap<std::uint64_t, std::string>& labels,
                const std::map<std::uint64_t, std::string>& notes) {
  for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
    const std::uint64_t address = base + at;
    // Several symbols may share an address, and each gets its own heading above the word.
    for (auto [it, end] = labels.equal_range(address); it != end; ++it) {
      out += fmt::format("\n{:08x} <{}>:\n", address, it->second);
    }
    const std::uint32_t word = support::load_le32(bytes.data() + at);
    std::string line =
        fmt::format("  {:6x}:\t{:08x}\t{}", address, word, ipu_isa::disassemble(word));
    if (const auto note = notes.find(address); note != notes.end()) line += "\t; " + note->second;
    out += line + "\n";
  }
  // Leftover bytes cannot form a word, so they are counted rather than decoded: 10 bytes at base 0
  // list words at 0 and 4, then 2 trailing bytes at 8.
  if (bytes.size() % 4 != 0) {
    out += fmt::format("  {:6x}:\t({} trailing bytes)\n", base + bytes.size() / 4 * 4,
                       bytes.size() % 4);
  }
}

std::string symbol_name(const ipu_elf::Symbol& symbol) {
  return symbol.name ? *symbol.name : std::string("?");
}

// Only tile code decodes as tile instructions: anything else would be listed
// as words that mean nothing, so it is refused with what it is instead.
std::expected<void, SdkError> check_tile_object(std::span<const std::uint8_t> file) {
  const auto header = ipu_elf::read_file_header(file);
  if (!header) return std::unexpected(SdkError::object(header.error()));
  if (header->elf_class != ELFCLASS32 || header->data != ELFDATA2LSB) {
    return std::unexpected(SdkError::elf(
        fmt::format("not an IPU tile object: the file is {} {}, not little-endian ELF32",
                    header->data == ELFDATA2LSB ? "little-endian" : "big-endian",
                    header->elf_class == ELFCLASS32 ? "ELF32" : "ELF64")));
  }
  if (header->machine != ipu_elf::kIpuTileMachine) {
    return std::unexpected(SdkError::elf(
        fmt::format("ELF machine 0x{:x} is not an IPU tile object", header->machine)));
  }
  if (header->type != ET_REL && header->type != ET_EXEC) {
    return std::unexpected(SdkError::elf(fmt::format(
        "ELF type {} is neither a relocatable object (1) nor an executable (2)", header->type)));
  }
  return {};
}

}  // namespace

std::expected<std::string, SdkError> disassembly_listing(std::span<const std::uint8_t> file) {
  std::vector<std::uint8_t> object;
  const std::string_view magic = "POPC-GP";
  // The prefix stops before the format number, so a container with another number still reaches
  // read_container and gets its header error instead of an ELF one.
  if (file.size() >= magic.size() && std::equal(magic.begin(), magic.end(), file.begin())) {
    auto container = read_container(file);
    if (!container) return std::unexpected(std::move(container.error()));
    object = std::move(container->object);
    // The view now points into the local vector, which is declared outside this block so that the
    // bytes last until the listing is built.
    file = object;
  }
  if (auto tile = check_tile_object(file); !tile) return std::unexpected(std::move(tile.error()));
  auto reader = ipu_elf::ObjectReader::from_bytes(file);
  if (!reader) return std::unexpected(SdkError::object(reader.error()));
  std::string out;
  const auto symbols = reader->symbols();

  if (reader->header().type == ET_EXEC) {
    out += fmt::format("executable, entry {:#x}\n", reader->header().entry);
    std::multimap<std::uint64_t, std::string> labels;
    for (const auto& symbol : symbols) {
      // Entry 0 is ELF's reserved null symbol; section and file symbols mark no place in the code
      // worth a heading.
      if (symbol.index != 0 && symbol.type != STT_SECTION && symbol.type != STT_FILE) {
        labels.emplace(symbol.value, symbol_name(symbol));
      }
    }
    for (const auto& segment : reader->segments()) {
      if (segment.type != PT_LOAD) continue;
      auto bytes = reader->segment_contents(segment.index);
      if (!bytes) return std::unexpected(SdkError::object(bytes.error()));
      out += fmt::format("\nsegment {} at {:#x}, {} bytes:\n", segment.index,
                         segment.virtual_address, bytes->size());
      list_words(out, segment.virtual_address, *bytes, labels, {});
    }
    return out;
  }

  out += "relocatable object\n";
  for (const auto& section : reader->sections()) {
    if (section.index == 0 || section.type != SHT_PROGBITS ||
        (section.flags & SHF_EXECINSTR) == 0) {
      continue;
    }
    auto bytes = reader->section_contents(section.index);
    if (!bytes) return std::unexpected(SdkError::object(bytes.error()));
    std::multimap<std::uint64_t, std::string> labels;
    for (const auto& symbol : symbols) {
      // Symbol values in a relocatable object are offsets in their own section, so labels are
      // gathered afresh for each section; otherwise offset 0 of one would label another.
      const bool here =
          symbol.shndx == section.index && symbol.type != STT_SECTION && symbol.type != STT_FILE;
      if (here) labels.emplace(symbol.value, symbol_name(symbol));
    }
    std::map<std::uint64_t, std::string> notes;
    for (const auto& relocation : reader->relocations(section.index)) {
      std::string target = "?";
      if (auto symbol = reader->symbol(relocation.symbol); symbol) {
        // A relocation against a local label names the section symbol, which usually has no name
        // of its own, so the section's name is shown instead.
        if ((*symbol)->type == STT_SECTION) {
          auto named = reader->section((*symbol)->shndx);
          target = named && (*named)->name ? *(*named)->name : "?";
        } else {
          target = symbol_name(**symbol);
        }
      }
      // A zero addend is left out: type 8 against .text with addend 16 reads "R8 .text+0x10", and
      // with addend 0 just "R8 .text".
      notes[relocation.offset] =
          relocation.addend == 0
              ? fmt::format("R{} {}", relocation.type, target)
              : fmt::format("R{} {}{:+#x}", relocation.type, target, relocation.addend);
    }
    out +=
        fmt::format("\nsection {}, {} bytes:\n", section.name ? *section.name : "?", bytes->size());
    list_words(out, 0, *bytes, labels, notes);
  }
  return out;
}

}  // namespace ipu_sdk
