#pragma once
// A small reader of ELF objects over elfutils libelf (through gelf, so both
// classes and both byte orders read alike). It parses the file header, the
// section headers, the symbol table and every relocation section when it is
// opened, and hands out plain values; section contents are fetched on demand,
// SHF_COMPRESSED sections decompressed first. The reader owns the bytes it
// parses (one copy, or none when handed a vector) because libelf may convert
// data in place.
//
// Everything the reader reports is raw ELF; what the fields mean to this
// system (placeable sections, definitions, relocation targets) is decided by
// the rules in ipu_elf/classify.hpp.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipu_elf/error.hpp"

namespace ipu_elf {

struct FileHeader {
  std::uint8_t elf_class = 0;                   // e_ident[EI_CLASS]: 1 for ELF32, 2 for ELF64
  std::uint8_t data = 0;                        // e_ident[EI_DATA]: 1 little-endian, 2 big-endian
  std::uint16_t type = 0;                       // e_type
  std::uint16_t machine = 0;                    // e_machine
  std::uint64_t entry = 0;                      // e_entry
  std::uint64_t program_header_offset = 0;      // e_phoff
  std::uint64_t section_header_offset = 0;      // e_shoff
  std::uint16_t program_header_entry_size = 0;  // e_phentsize
  std::uint16_t program_header_count = 0;       // e_phnum
  std::uint16_t section_header_entry_size = 0;  // e_shentsize
  std::uint16_t section_header_count = 0;       // e_shnum (0 with extended numbering)
  std::uint16_t section_name_table_index = 0;   // e_shstrndx (SHN_XINDEX when in section 0)
};

// The file header read straight from the bytes, for either class and byte
// order, before any table is looked at: an error when the bytes do not begin
// with the ELF magic, name no known class or byte order, or are shorter than
// the header of their class.
[[nodiscard]] std::expected<FileHeader, ObjectError> read_file_header(
    std::span<const std::uint8_t> bytes);

// The sizes of one program-header and one section-header entry of a class
// (1 for ELF32, 2 for ELF64).
[[nodiscard]] std::uint16_t program_header_entry_size(std::uint8_t elf_class);
[[nodiscard]] std::uint16_t section_header_entry_size(std::uint8_t elf_class);

// Whether there are section headers: with extended numbering e_shnum is 0
// but section 0 is still there, holding the count.
[[nodiscard]] bool has_section_headers(const FileHeader& header);

// The rule for the header tables' entry sizes, applied by every reader of
// ELF files in this system (the object reader before any table is read, and
// so the bootloader loader and object inspection): a table with entries must
// have entries of its class's size (e_phentsize, e_shentsize), since the ELF
// library reads them at that stride whatever the header says. An empty table
// has no entries to misread, so its entry size may be anything.
[[nodiscard]] std::expected<void, ObjectError> check_table_entry_sizes(const FileHeader& header);

struct Section {
  std::size_t index = 0;  // section-header index
  // From the section-header string table; an error when it cannot be read.
  std::expected<std::string, ObjectError> name = std::string();
  std::uint32_t type = 0;
  std::uint64_t flags = 0;  // as in the file, SHF_COMPRESSED included
  std::uint64_t address = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;  // sh_size: for a compressed section, the compressed size
  std::uint64_t alignment = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  std::uint64_t entry_size = 0;  // sh_entsize
};

struct Symbol {
  std::size_t index = 0;  // index in the symbol table; 0 is the null symbol
  // From the linked string table, required to be UTF-8; an error otherwise.
  std::expected<std::string, ObjectError> name = std::string();
  std::uint64_t value = 0;
  std::uint64_t size = 0;
  std::uint8_t binding = 0;  // STB_*
  std::uint8_t type = 0;     // STT_*
  std::uint16_t shndx = 0;   // st_shndx as stored
  // The index from SHT_SYMTAB_SHNDX when shndx is SHN_XINDEX.
  std::uint32_t extended_shndx = 0;
};

// Where a relocation entry came from.
enum class RelocationFormat : std::uint8_t { Rel, Rela };

struct Relocation {
  std::uint64_t offset = 0;  // r_offset, relative to the start of the target section
  std::uint32_t type = 0;    // the relocation type of r_info
  std::uint32_t symbol = 0;  // the symbol index of r_info; 0 means no symbol
  std::int64_t addend = 0;   // r_addend for RELA, 0 for REL
  RelocationFormat format = RelocationFormat::Rel;
  std::size_t relocation_section = 0;  // index of the SHT_REL/SHT_RELA section
  std::size_t target_section = 0;      // the section it applies to (that section's sh_info)
};

struct ProgramSegment {
  std::size_t index = 0;
  std::uint32_t type = 0;  // PT_*
  std::uint32_t flags = 0;
  std::uint64_t offset = 0;
  std::uint64_t virtual_address = 0;
  std::uint64_t physical_address = 0;
  std::uint64_t file_size = 0;
  std::uint64_t memory_size = 0;
  std::uint64_t alignment = 0;
};

class ObjectReader {
 public:
  // Parses an object held in memory; the bytes are copied.
  [[nodiscard]] static std::expected<ObjectReader, ObjectError> from_bytes(
      std::span<const std::uint8_t> bytes);
  // The same over bytes the reader takes over, so nothing is copied.
  [[nodiscard]] static std::expected<ObjectReader, ObjectError> from_owned(
      std::vector<std::uint8_t> bytes);
  // Reads the whole file (Io on failure) and parses it (Object on failure).
  [[nodiscard]] static std::expected<ObjectReader, ElfError> open(
      const std::filesystem::path& path);

  ObjectReader(ObjectReader&&) noexcept;
  ObjectReader& operator=(ObjectReader&&) noexcept;
  ObjectReader(const ObjectReader&) = delete;
  ObjectReader& operator=(const ObjectReader&) = delete;
  ~ObjectReader();

  [[nodiscard]] const FileHeader& header() const;

  // Every section header in index order, the null section at index 0 included.
  [[nodiscard]] std::span<const Section> sections() const;
  // The section with this section-header index.
  [[nodiscard]] std::expected<const Section*, ObjectError> section(std::size_t index) const;
  // The section's bytes: sh_size bytes at sh_offset, decompressed when
  // SHF_COMPRESSED is set; empty for SHT_NOBITS and SHT_NULL. The span stays
  // valid as long as the reader.
  [[nodiscard]] std::expected<std::span<const std::uint8_t>, ObjectError> section_contents(
      std::size_t index) const;

  // The entries of the SHT_SYMTAB section in index order, the null symbol
  // included; empty when the object has no symbol table.
  [[nodiscard]] std::span<const Symbol> symbols() const;
  // The symbol with this symbol-table index.
  [[nodiscard]] std::expected<const Symbol*, ObjectError> symbol(std::size_t index) const;

  // The relocations that apply to the section with this index: the entries of
  // every SHT_REL and SHT_RELA section whose sh_info names it, in file order.
  [[nodiscard]] std::span<const Relocation> relocations(std::size_t section_index) const;

  // The program headers in order; empty for a relocatable object.
  [[nodiscard]] std::span<const ProgramSegment> segments() const;
  // The p_filesz bytes at p_offset of a segment, bounds-checked against the file.
  [[nodiscard]] std::expected<std::span<const std::uint8_t>, ObjectError> segment_contents(
      std::size_t index) const;

  // The bytes the reader was opened on.
  [[nodiscard]] std::span<const std::uint8_t> bytes() const;

  struct State;  // opaque: libelf's handle and the parsed tables

 private:
  explicit ObjectReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ipu_elf
