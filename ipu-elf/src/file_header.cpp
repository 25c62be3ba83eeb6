// The ELF file header, read from the bytes themselves. The reader judges it
// before libelf sees the file, so that what is wrong with a header is said in
// terms of its fields rather than as a library's refusal, and the table entry
// sizes are examined before any table is read.

#include <elf.h>

#include <fmt/format.h>

#include "ipu_elf/object_reader.hpp"

namespace ipu_elf {

namespace {

// A field of `width` bytes at `offset`, in the header's byte order.
std::uint64_t field(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t width,
                    bool big_endian) {
  // There is no bounds check here, so callers must first make sure that offset + width lies within
  // the bytes. Eight is the widest field the result can hold.
  std::uint64_t value = 0;
  for (std::size_t k = 0; k < width; ++k) {
    // Bytes are visited from most to least significant. For a little-endian field 34 12 at offset
    // 16, byte 17 comes first and then byte 16, giving 0x1234.
    const std::size_t at = big_endian ? offset + k : offset + width - 1 - k;
    value = value << 8 | bytes[at];
  }
  return value;
}

}  // namespace

std::uint16_t program_header_entry_size(std::uint8_t elf_class) {
  // Any class but ELFCLASS64 gets the 32-bit size, so the class must have been validated before,
  // as read_file_header does. The sizes are 56 and 32 bytes.
  return elf_class == ELFCLASS64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
}

std::uint16_t section_header_entry_size(std::uint8_t elf_class) {
  return elf_class == ELFCLASS64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
}

bool has_section_headers(const FileHeader& header) {
  // The offset counts too, because ELF stores a section count of 0 when the real number is too
  // large for the field and keeps that number in section header 0.
  return header.section_header_count != 0 || header.section_header_offset != 0;
}

std::expected<void, ObjectError> check_table_entry_sizes(const FileHeader& header) {
  const char* elf = header.elf_class == ELFCLASS64 ? "ELF64" : "ELF32";
  const std::uint16_t program = program_header_entry_size(header.elf_class);
  // The entry size matters only when there are entries: an object without program headers may
  // leave it 0. An ELF32 header with one entry of size 56 fails, since 32 is expected.
  if (header.program_header_count != 0 && header.program_header_entry_size != program) {
    return std::unexpected(ObjectError(
        fmt::format("program header table: entry size {} (e_phentsize) is not {}, the size of an "
                    "{} program header",
                    header.program_header_entry_size, program, elf)));
  }
  const std::uint16_t section = section_header_entry_size(header.elf_class);
  if (has_section_headers(header) && header.section_header_entry_size != section) {
    return std::unexpected(ObjectError(
        fmt::format("section header table: entry size {} (e_shentsize) is not {}, the size of an "
                    "{} section header",
                    header.section_header_entry_size, section, elf)));
  }
  return {};
}

std::expected<FileHeader, ObjectError> read_file_header(std::span<const std::uint8_t> bytes) {
  // The length test comes first and short-circuits, so a file under four bytes is rejected without
  // being indexed.
  if (bytes.size() < SELFMAG || bytes[EI_MAG0] != ELFMAG0 || bytes[EI_MAG1] != ELFMAG1 ||
      bytes[EI_MAG2] != ELFMAG2 || bytes[EI_MAG3] != ELFMAG3) {
    return std::unexpected(
        ObjectError("not an ELF file: it does not begin with the ELF magic 7f 45 4c 46"));
  }
  // A file of 4 to 15 bytes can pass the magic test; it has to stop here, before the class and
  // data bytes are read.
  if (bytes.size() < EI_NIDENT) {
    return std::unexpected(ObjectError(
        fmt::format("the file is {} bytes long, shorter than the {}-byte ELF identification",
                    bytes.size(), EI_NIDENT)));
  }
  const std::uint8_t elf_class = bytes[EI_CLASS];
  if (elf_class != ELFCLASS32 && elf_class != ELFCLASS64) {
    return std::unexpected(ObjectError(
        fmt::format("ELF class {} (byte 4) is neither 1 (32-bit) nor 2 (64-bit)", elf_class)));
  }
  const std::uint8_t data = bytes[EI_DATA];
  if (data != ELFDATA2LSB && data != ELFDATA2MSB) {
    return std::unexpected(ObjectError(fmt::format(
        "ELF data encoding {} (byte 5) is neither 1 (little-endian) nor 2 (big-endian)", data)));
  }
  const bool wide = elf_class == ELFCLASS64;
  const std::size_t header_size = wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  // This bound covers every field() call below: the last field ends at byte 64 in ELF64 and at
  // byte 52 in ELF32, exactly the header sizes.
  if (bytes.size() < header_size) {
    return std::unexpected(ObjectError(
        fmt::format("the file is {} bytes long, shorter than the {}-byte {} file header",
                    bytes.size(), header_size, wide ? "ELF64" : "ELF32")));
  }

  const bool big = data == ELFDATA2MSB;
  const std::size_t address = wide ? 8 : 4;
  // e_entry, e_phoff and e_shoff are address-sized and follow one another;
  // the 16-bit counts and sizes come after e_flags and e_ehsize.
  const std::size_t entry = 24;
  const std::size_t phoff = entry + address;
  const std::size_t shoff = phoff + address;
  // With 8-byte addresses the offsets come to 32, 40 and 54; with 4-byte addresses they are 28, 32
  // and 42.
  const std::size_t phentsize = shoff + address + 4 + 2;
  // The casts lose nothing, since each narrowed field is two bytes wide. Table offsets, counts and
  // entry sizes are returned as the file states them; entry sizes are judged separately by
  // check_table_entry_sizes.
  return FileHeader{
      .elf_class = elf_class,
      .data = data,
      .type = static_cast<std::uint16_t>(field(bytes, 16, 2, big)),
      .machine = static_cast<std::uint16_t>(field(bytes, 18, 2, big)),
      .entry = field(bytes, entry, address, big),
      .program_header_offset = field(bytes, phoff, address, big),
      .section_header_offset = field(bytes, shoff, address, big),
      .program_header_entry_size = static_cast<std::uint16_t>(field(bytes, phentsize, 2, big)),
      .program_header_count = static_cast<std::uint16_t>(field(bytes, phentsize + 2, 2, big)),
      .section_header_entry_size = static_cast<std::uint16_t>(field(bytes, phentsize + 4, 2, big)),
      .section_header_count = static_cast<std::uint16_t>(field(bytes, phentsize + 6, 2, big)),
      .section_name_table_index = static_cast<std::uint16_t>(field(bytes, phentsize + 8, 2, big)),
  };
}

}  // namespace ipu_elf
