#include "ipu_elf/object_reader.hpp"

#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "support/utf8.hpp"
#include "support/file.hpp"

namespace ipu_elf {

struct ObjectReader::State {
  // The file's bytes, owned: libelf may convert data in place. Never
  // reallocated after parsing, since libelf points into it.
  std::vector<std::uint8_t> image;
  std::size_t size = 0;
  Elf* elf = nullptr;
  FileHeader header;
  std::vector<Section> sections;
  std::vector<Symbol> symbols;
  std::vector<std::vector<Relocation>> relocations;  // by target section index
  std::vector<ProgramSegment> segments;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (elf != nullptr) elf_end(elf);
  }
};

namespace {

std::string entries(std::uint64_t count) {
  return count == 1 ? std::string("1 entry") : fmt::format("{} entries", count);
}

// libelf refuses every handle until the version has been agreed once.
bool libelf_ready() {
  static const bool ready = elf_version(EV_CURRENT) != EV_NONE;
  return ready;
}

// elf_strptr refuses an offset past the table's end, a string without its
// terminator and a table that is not SHT_STRTAB alike.
std::expected<std::string, ObjectError> read_string(Elf* elf, std::size_t table,
                                                    std::size_t offset) {
  const char* text = elf_strptr(elf, table, offset);
  if (text == nullptr) {
    return std::unexpected(ObjectError(fmt::format(
        "no string at offset {} of string table section {} (past its end, unterminated, or "
        "not a string table)",
        offset, table)));
  }
  return std::string(text);
}

std::expected<Section, ObjectError> read_section(Elf* elf, std::size_t index,
                                                 std::optional<std::size_t> names) {
  Elf_Scn* scn = elf_getscn(elf, index);
  GElf_Shdr shdr{};
  if (scn == nullptr || gelf_getshdr(scn, &shdr) == nullptr) {
    return std::unexpected(ObjectError(fmt::format("section header {} cannot be read", index)));
  }
  Section section;
  section.index = index;
  if (names.has_value()) {
    section.name = read_string(elf, *names, shdr.sh_name);
  } else {
    section.name = std::unexpected(ObjectError(fmt::format(
        "section {} has no name: the object has no section-header string table", index)));
  }
  section.type = shdr.sh_type;
  section.flags = shdr.sh_flags;
  section.address = shdr.sh_addr;
  section.offset = shdr.sh_offset;
  section.size = shdr.sh_size;
  section.alignment = shdr.sh_addralign;
  section.link = shdr.sh_link;
  section.info = shdr.sh_info;
  section.entry_size = shdr.sh_entsize;
  return section;
}

// "symbol table .symtab (section 3)"; the name is left out when it cannot be
// read, since the section's index alone still says which table is meant.
std::string describe(std::string_view what, const Section& table) {
  if (table.name.has_value() && !table.name->empty()) {
    return fmt::format("{} {} (section {})", what, *table.name, table.index);
  }
  return fmt::format("{} (section {})", what, table.index);
}

// ".text (section 1)", or "section 1" when its name cannot be read.
std::string label(const Section& section) {
  if (section.name.has_value() && !section.name->empty()) {
    return fmt::format("{} (section {})", *section.name, section.index);
  }
  return fmt::format("section {}", section.index);
}

// The kinds of table the reader reads entry by entry, with the ELF library's
// type of one entry.
struct TableKind {
  std::string_view what;   // "symbol table"
  std::string_view entry;  // "symbol"
  Elf_Type type;
};

constexpr TableKind symbol_table{"symbol table", "symbol", ELF_T_SYM};
constexpr TableKind extended_index_table{"extended section index table", "extended section index",
                                         ELF_T_WORD};
constexpr TableKind rel_table{"relocation table", "REL relocation", ELF_T_REL};
constexpr TableKind rela_table{"relocation table", "RELA relocation", ELF_T_RELA};

// A table is read as whole entries of its format's size, as it is stored. A
// table with another entry size, a size that is not a whole number of
// entries, or compressed contents would be read as pieces of entries (the
// ELF library refuses some of these without saying why, and reads the
// others wrongly), so each is refused here, saying which. A table without
// entries is never read, whatever its header says.
std::expected<void, ObjectError> check_table(Elf* elf, const Section& table,
                                             const TableKind& kind) {
  if (table.size == 0) return {};
  if ((table.flags & SHF_COMPRESSED) != 0) {
    return std::unexpected(ObjectError(
        fmt::format("{} is compressed (SHF_COMPRESSED): a table is read as it is stored",
                    describe(kind.what, table))));
  }
  const std::size_t entry_size = gelf_fsize(elf, kind.type, 1, EV_CURRENT);
  const char* elf_class = gelf_getclass(elf) == ELFCLASS64 ? "ELF64" : "ELF32";
  if (table.entry_size != entry_size) {
    return std::unexpected(ObjectError(fmt::format(
        "{}: entry size {} (sh_entsize) is not {}, the size of an {} {}",
        describe(kind.what, table), table.entry_size, entry_size, elf_class, kind.entry)));
  }
  if (table.size % entry_size != 0) {
    return std::unexpected(
        ObjectError(fmt::format("{}: size {} is not a multiple of the entry size {}",
                                describe(kind.what, table), table.size, entry_size)));
  }
  return {};
}

// The data of a table section (symbols, relocations) in the host's layout,
// once check_table has passed it; null for a table without entries, whose
// offset is then never looked at.
std::expected<Elf_Data*, ObjectError> table_data(Elf* elf, const Section& table,
                                                 const TableKind& kind) {
  if (auto whole = check_table(elf, table, kind); !whole) {
    return std::unexpected(std::move(whole.error()));
  }
  if (table.size == 0) return nullptr;
  Elf_Scn* scn = elf_getscn(elf, table.index);
  (void)elf_errno();  // so that a null result can be told from a failure
  Elf_Data* data = scn != nullptr ? elf_getdata(scn, nullptr) : nullptr;
  if (data == nullptr) {
    if (scn != nullptr && elf_errno() == 0) return nullptr;
    return std::unexpected(
        ObjectError(fmt::format("{} ({} bytes at offset {:#x}) cannot be read",
                                describe(kind.what, table), table.size, table.offset)));
  }
  // gelf addresses entries with an int.
  if (data->d_size / 8 > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(ObjectError(
        fmt::format("{} is too large: {} bytes", describe(kind.what, table), data->d_size)));
  }
  return data;
}

std::size_t entry_count(Elf* elf, const Elf_Data* data, const TableKind& kind) {
  if (data == nullptr) return 0;
  const std::size_t entry_size = gelf_fsize(elf, kind.type, 1, EV_CURRENT);
  return entry_size == 0 ? 0 : data->d_size / entry_size;
}

// The symbols' names come from the section sh_link names. Any other kind of
// section there would give every symbol an unreadable, and so empty, name:
// the symbols would vanish from everything that looks for them by name.
std::expected<void, ObjectError> check_symbol_names_table(const ObjectReader::State& state,
                                                          const Section& symtab) {
  const std::size_t link = symtab.link;
  if (link >= state.sections.size()) {
    return std::unexpected(ObjectError(fmt::format(
        "{}: its string table index {} (sh_link) is out of range: the object has {} sections",
        describe(symbol_table.what, symtab), link, state.sections.size())));
  }
  if (link == symtab.index) {
    return std::unexpected(ObjectError(
        fmt::format("{}: its string table index {} (sh_link) names the symbol table itself",
                    describe(symbol_table.what, symtab), link)));
  }
  const Section& strings = state.sections[link];
  if (strings.type != SHT_STRTAB) {
    return std::unexpected(ObjectError(fmt::format(
        "{}: its string table index {} (sh_link) names {}, of type {}, not a string table "
        "(SHT_STRTAB, 3)",
        describe(symbol_table.what, symtab), link, label(strings), strings.type)));
  }
  return {};
}

std::expected<void, ObjectError> read_symbols(ObjectReader::State& state) {
  const auto symtab = std::find_if(state.sections.begin(), state.sections.end(),
                                   [](const Section& s) { return s.type == SHT_SYMTAB; });
  if (symtab == state.sections.end()) return {};
  auto data = table_data(state.elf, *symtab, symbol_table);
  if (!data) return std::unexpected(std::move(data.error()));
  const std::size_t count = entry_count(state.elf, *data, symbol_table);
  if (count == 0) return {};
  if (auto names = check_symbol_names_table(state, *symtab); !names) {
    return std::unexpected(std::move(names.error()));
  }

  Elf_Data* extended = nullptr;
  for (const Section& section : state.sections) {
    if (section.type == SHT_SYMTAB_SHNDX && section.link == symtab->index) {
      auto xdata = table_data(state.elf, section, extended_index_table);
      if (!xdata) return std::unexpected(std::move(xdata.error()));
      // One entry for every symbol, as gelf reads the entry of a symbol
      // whatever its st_shndx.
      const std::size_t entries = entry_count(state.elf, *xdata, extended_index_table);
      if (entries < count) {
        return std::unexpected(
            ObjectError(fmt::format("{}: {} entries, fewer than the {} symbols of {}",
                                    describe(extended_index_table.what, section), entries, count,
                                    describe(symbol_table.what, *symtab))));
      }
      extended = *xdata;
      break;
    }
  }

  state.symbols.reserve(count);
  for (std::size_t index = 0; index < count; ++index) {
    GElf_Sym sym{};
    Elf32_Word xindex = 0;
    if (gelf_getsymshndx(*data, extended, static_cast<int>(index), &sym, &xindex) == nullptr) {
      return std::unexpected(ObjectError(fmt::format(
          "symbol {} of {} cannot be read{}", index, describe(symbol_table.what, *symtab),
          extended != nullptr ? " with its extended section index" : "")));
    }
    // Without the table the symbol's section is nowhere to be found; gelf
    // reads such a symbol all the same, with section 0.
    if (sym.st_shndx == SHN_XINDEX && extended == nullptr) {
      return std::unexpected(ObjectError(fmt::format(
          "symbol {} of {} has an extended section index (SHN_XINDEX), but no extended section "
          "index table (SHT_SYMTAB_SHNDX) belongs to the symbol table",
          index, describe(symbol_table.what, *symtab))));
    }
    Symbol symbol;
    symbol.index = index;
    symbol.name = read_string(state.elf, symtab->link, sym.st_name);
    if (symbol.name.has_value() && !support::is_valid_utf8(*symbol.name)) {
      symbol.name = std::unexpected(
          ObjectError(fmt::format("the name of symbol {} is not valid UTF-8", index)));
    }
    symbol.value = sym.st_value;
    symbol.size = sym.st_size;
    symbol.binding = static_cast<std::uint8_t>(GELF_ST_BIND(sym.st_info));
    symbol.type = static_cast<std::uint8_t>(GELF_ST_TYPE(sym.st_info));
    symbol.shndx = sym.st_shndx;
    symbol.extended_shndx = sym.st_shndx == SHN_XINDEX ? xindex : 0;
    state.symbols.push_back(std::move(symbol));
  }
  return {};
}

ObjectError relocation_unreadable(const Section& section, std::size_t index) {
  return ObjectError(
      fmt::format("relocation {} of {} cannot be read", index, describe(rel_table.what, section)));
}

std::expected<void, ObjectError> read_relocations(ObjectReader::State& state) {
  state.relocations.resize(state.sections.size());
  for (const Section& section : state.sections) {
    if (section.type != SHT_REL && section.type != SHT_RELA) continue;
    const bool rela = section.type == SHT_RELA;
    const TableKind& kind = rela ? rela_table : rel_table;
    auto data = table_data(state.elf, section, kind);
    if (!data) return std::unexpected(std::move(data.error()));
    const std::size_t count = entry_count(state.elf, *data, kind);
    // Sections are enumerated from index 1: a relocation section naming
    // section 0 (a dynamic .rel.dyn) or no existing section relocates nothing.
    if (section.info == 0 || section.info >= state.sections.size()) continue;
    auto& target = state.relocations[section.info];
    // Usually the only table for its section; a second one grows the list.
    if (target.empty()) target.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
      Relocation relocation;
      GElf_Xword info = 0;
      if (rela) {
        GElf_Rela entry{};
        if (gelf_getrela(*data, static_cast<int>(index), &entry) == nullptr) {
          return std::unexpected(relocation_unreadable(section, index));
        }
        relocation.offset = entry.r_offset;
        relocation.addend = entry.r_addend;
        info = entry.r_info;
      } else {
        GElf_Rel entry{};
        if (gelf_getrel(*data, static_cast<int>(index), &entry) == nullptr) {
          return std::unexpected(relocation_unreadable(section, index));
        }
        relocation.offset = entry.r_offset;
        info = entry.r_info;
      }
      // gelf widens an ELF32 r_info (symbol << 8 | type) into the ELF64
      // layout, so these give the 8-bit type and 24-bit symbol of ELF32.
      relocation.type = static_cast<std::uint32_t>(GELF_R_TYPE(info));
      relocation.symbol = static_cast<std::uint32_t>(GELF_R_SYM(info));
      relocation.format = rela ? RelocationFormat::Rela : RelocationFormat::Rel;
      relocation.relocation_section = section.index;
      relocation.target_section = section.info;
      target.push_back(relocation);
    }
  }
  return {};
}

std::expected<void, ObjectError> read_segments(ObjectReader::State& state) {
  // A table without entries is never looked at, wherever its offset points.
  if (state.header.program_header_count == 0) return {};
  std::size_t count = 0;
  if (elf_getphdrnum(state.elf, &count) != 0) {
    return std::unexpected(ObjectError(fmt::format(
        "the program header count cannot be read ({} at offset {:#x})",
        entries(state.header.program_header_count), state.header.program_header_offset)));
  }
  state.segments.reserve(count);
  for (std::size_t index = 0; index < count; ++index) {
    GElf_Phdr phdr{};
    if (gelf_getphdr(state.elf, static_cast<int>(index), &phdr) == nullptr) {
      return std::unexpected(ObjectError(fmt::format("program header {} cannot be read", index)));
    }
    state.segments.push_back(ProgramSegment{
        .index = index,
        .type = phdr.p_type,
        .flags = phdr.p_flags,
        .offset = phdr.p_offset,
        .virtual_address = phdr.p_vaddr,
        .physical_address = phdr.p_paddr,
        .file_size = phdr.p_filesz,
        .memory_size = phdr.p_memsz,
        .alignment = phdr.p_align,
    });
  }
  return {};
}

bool outside(std::uint64_t offset, std::uint64_t length, std::size_t size) {
  return offset > size || length > size - offset;
}

// The section-header table runs from e_shoff for `sections` entries.
std::expected<void, ObjectError> check_section_header_bounds(const FileHeader& header,
                                                             std::uint64_t sections,
                                                             std::size_t size) {
  const std::uint64_t entry_size = header.section_header_entry_size;
  // A count from section 0's 64-bit sh_size may not even fit the file's size.
  const bool too_many = entry_size != 0 && sections > size / entry_size;
  if (sections != 0 &&
      (too_many || outside(header.section_header_offset, sections * entry_size, size))) {
    return std::unexpected(ObjectError(fmt::format(
        "section header table ({} of {} bytes at offset {:#x}) runs past the end of the file "
        "({} bytes)",
        entries(sections), entry_size, header.section_header_offset, size)));
  }
  return {};
}

// A table is looked at only when it has entries: an empty one may point
// anywhere, the end of the file included. The entry sizes have passed.
std::expected<void, ObjectError> check_header_tables(const FileHeader& header,
                                                     std::span<const std::uint8_t> bytes) {
  // With extended numbering e_shnum is 0 and the count sits in section 0's
  // sh_size, so section 0 must be inside the file before the count is read.
  const bool extended = header.section_header_count == 0 && header.section_header_offset != 0;
  const std::uint64_t sections = extended ? 1 : header.section_header_count;
  if (auto table = check_section_header_bounds(header, sections, bytes.size()); !table) {
    return table;
  }
  if (extended) {
    // libelf too takes a table it cannot read whole as no sections at all.
    const bool wide = header.elf_class == ELFCLASS64;
    const std::size_t at = header.section_header_offset + (wide ? 32 : 20);
    std::uint64_t count = 0;
    for (std::size_t k = 0; k < (wide ? 8U : 4U); ++k) {
      const std::size_t byte = header.data == ELFDATA2MSB ? at + k : at + (wide ? 7 : 3) - k;
      count = count << 8 | bytes[byte];
    }
    if (auto table = check_section_header_bounds(header, count, bytes.size()); !table) {
      return table;
    }
  }
  const std::size_t size = bytes.size();
  const std::uint64_t segments = header.program_header_count;
  const std::uint64_t segment_bytes = segments * header.program_header_entry_size;
  if (segments != 0 && outside(header.program_header_offset, segment_bytes, size)) {
    return std::unexpected(ObjectError(fmt::format(
        "program header table ({} of {} bytes at offset {:#x}) runs past the end of the file "
        "({} bytes)",
        entries(segments), header.program_header_entry_size, header.program_header_offset, size)));
  }
  return {};
}

// The index of the section-header string table, or none when the object
// says it has none (SHN_UNDEF). Any other index must name a string table
// among the sections: elsewhere every section name would be unreadable and
// every section would vanish from the names.
std::expected<std::optional<std::size_t>, ObjectError> section_name_table(Elf* elf,
                                                                          const FileHeader& header,
                                                                          std::size_t count) {
  if (count == 0) return std::nullopt;
  const bool extended = header.section_name_table_index == SHN_XINDEX;
  std::size_t index = 0;
  if (elf_getshdrstrndx(elf, &index) != 0) {
    return std::unexpected(ObjectError(
        "the section-name string table index cannot be read from section header 0 (e_shstrndx "
        "is SHN_XINDEX)"));
  }
  if (index == SHN_UNDEF) return std::nullopt;
  const char* source =
      extended ? "sh_link of section 0, as e_shstrndx is SHN_XINDEX" : "e_shstrndx";
  if (index >= count) {
    return std::unexpected(ObjectError(fmt::format(
        "section-name string table index {} ({}) is out of range: the object has {} sections",
        index, source, count)));
  }
  Elf_Scn* scn = elf_getscn(elf, index);
  GElf_Shdr shdr{};
  if (scn == nullptr || gelf_getshdr(scn, &shdr) == nullptr) {
    return std::unexpected(ObjectError(fmt::format("section header {} cannot be read", index)));
  }
  if (shdr.sh_type != SHT_STRTAB) {
    return std::unexpected(ObjectError(fmt::format(
        "section-name string table index {} ({}) names section {}, of type {}, not a string "
        "table (SHT_STRTAB, 3)",
        index, source, index, shdr.sh_type)));
  }
  return index;
}

std::expected<void, ObjectError> check_section_bounds(const Section& section, std::size_t size) {
  if (section.type == SHT_NOBITS || section.type == SHT_NULL || section.size == 0) return {};
  if (outside(section.offset, section.size, size)) {
    return std::unexpected(ObjectError(fmt::format(
        "section {} ({} bytes at offset {:#x}) runs past the end of the file ({} bytes)",
        section.index, section.size, section.offset, size)));
  }
  return {};
}

// libelf decompresses only sections without SHF_ALLOC, the usual home of
// compressed data (debug information). An allocated section is expanded all
// the same by hiding the flag from libelf's private copy of the header for
// the call; the reader's own record keeps the flags of the file.
std::expected<void, ObjectError> decompress(Elf_Scn* scn, GElf_Shdr shdr, std::size_t index) {
  const ObjectError failure(fmt::format(
      "section {} cannot be decompressed: its compression header or compressed data are "
      "damaged",
      index));
  const std::uint64_t alloc = shdr.sh_flags & SHF_ALLOC;
  if (alloc != 0) {
    shdr.sh_flags &= ~static_cast<std::uint64_t>(SHF_ALLOC);
    if (gelf_update_shdr(scn, &shdr) == 0) return std::unexpected(failure);
  }
  const int result = elf_compress(scn, 0, 0);
  if (alloc != 0 && gelf_getshdr(scn, &shdr) != nullptr) {
    shdr.sh_flags |= alloc;
    (void)gelf_update_shdr(scn, &shdr);
  }
  if (result < 0) return std::unexpected(failure);
  return {};
}

}  // namespace

ObjectReader::ObjectReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ObjectReader::ObjectReader(ObjectReader&&) noexcept = default;
ObjectReader& ObjectReader::operator=(ObjectReader&&) noexcept = default;
ObjectReader::~ObjectReader() = default;

std::expected<ObjectReader, ObjectError> ObjectReader::from_bytes(
    std::span<const std::uint8_t> bytes) {
  // One copy of the file, with no zero fill before it.
  return from_owned(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::expected<ObjectReader, ObjectError> ObjectReader::from_owned(std::vector<std::uint8_t> bytes) {
  auto header = read_file_header(bytes);
  if (!header) return std::unexpected(std::move(header.error()));
  if (auto sizes = check_table_entry_sizes(*header); !sizes) {
    return std::unexpected(std::move(sizes.error()));
  }
  // libelf reads a section-header table that lies past the end of the file
  // as no sections at all, so a truncated object would pass for an empty one.
  if (auto tables = check_header_tables(*header, bytes); !tables) {
    return std::unexpected(std::move(tables.error()));
  }
  if (!libelf_ready()) {
    return std::unexpected(ObjectError("the ELF library refuses to work (version mismatch)"));
  }
  const std::uint8_t version = bytes[EI_VERSION];
  auto state = std::make_unique<State>();
  state->header = *header;
  state->size = bytes.size();
  state->image = std::move(bytes);
  (void)elf_errno();  // start from a clear error state
  state->elf = elf_memory(reinterpret_cast<char*>(state->image.data()), state->size);
  GElf_Ehdr ehdr{};
  if (state->elf == nullptr || elf_kind(state->elf) != ELF_K_ELF ||
      gelf_getehdr(state->elf, &ehdr) == nullptr) {
    // The header's own fields were sound; what is left is its version.
    return std::unexpected(ObjectError(fmt::format(
        "the ELF file header cannot be read (ELF version {} at byte 6, expected 1)", version)));
  }

  std::size_t count = 0;
  if (elf_getshdrnum(state->elf, &count) != 0) {
    return std::unexpected(ObjectError(
        fmt::format("the section count cannot be read from section header 0 at offset {:#x}",
                    header->section_header_offset)));
  }
  auto names = section_name_table(state->elf, *header, count);
  if (!names) return std::unexpected(std::move(names.error()));
  state->sections.reserve(count);
  for (std::size_t index = 0; index < count; ++index) {
    auto section = read_section(state->elf, index, *names);
    if (!section) return std::unexpected(std::move(section.error()));
    if (auto placed = check_section_bounds(*section, state->size); !placed) {
      return std::unexpected(std::move(placed.error()));
    }
    state->sections.push_back(std::move(*section));
  }

  if (auto symbols = read_symbols(*state); !symbols) {
    return std::unexpected(std::move(symbols.error()));
  }
  if (auto relocations = read_relocations(*state); !relocations) {
    return std::unexpected(std::move(relocations.error()));
  }
  if (auto segments = read_segments(*state); !segments) {
    return std::unexpected(std::move(segments.error()));
  }
  return ObjectReader(std::move(state));
}

std::expected<ObjectReader, ElfError> ObjectReader::open(const std::filesystem::path& path) {
  auto bytes = support::read_file(path, support::input_limit);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto reader = from_owned(std::move(*bytes));
  if (!reader) return std::unexpected(std::move(reader.error()));
  return std::move(*reader);
}

const FileHeader& ObjectReader::header() const { return state_->header; }

std::span<const Section> ObjectReader::sections() const { return state_->sections; }

std::expected<const Section*, ObjectError> ObjectReader::section(std::size_t index) const {
  if (index >= state_->sections.size()) {
    return std::unexpected(
        ObjectError(fmt::format("section index {} is out of range: the object has {} sections",
                                index, state_->sections.size())));
  }
  return &state_->sections[index];
}

std::expected<std::span<const std::uint8_t>, ObjectError> ObjectReader::section_contents(
    std::size_t index) const {
  auto section = this->section(index);
  if (!section) return std::unexpected(std::move(section.error()));
  const Section& record = **section;
  // A section without bytes is never looked for in the file.
  if (record.type == SHT_NOBITS || record.type == SHT_NULL || record.size == 0) return {};
  // Formatted only on failure: the linker asks for every placeable section.
  const auto unreadable = [&] {
    return std::unexpected(ObjectError(
        fmt::format("the contents of section {} ({} bytes at offset {:#x}) cannot be read", index,
                    record.size, record.offset)));
  };
  Elf_Scn* scn = elf_getscn(state_->elf, index);
  GElf_Shdr shdr{};
  if (scn == nullptr || gelf_getshdr(scn, &shdr) == nullptr) return unreadable();
  // elf_compress decompresses in place and clears the flag in libelf's copy
  // of the header, so a second request finds the section already expanded.
  if ((shdr.sh_flags & SHF_COMPRESSED) != 0) {
    if (auto expanded = decompress(scn, shdr, index); !expanded) {
      return std::unexpected(std::move(expanded.error()));
    }
  }
  (void)elf_errno();  // so that a null result can be told from a failure
  Elf_Data* data = elf_rawdata(scn, nullptr);
  if (data == nullptr) {
    if (elf_errno() == 0) return {};
    return unreadable();
  }
  if (data->d_size == 0) return {};
  if (data->d_buf == nullptr) return unreadable();
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data->d_buf), data->d_size);
}

std::span<const Symbol> ObjectReader::symbols() const { return state_->symbols; }

std::expected<const Symbol*, ObjectError> ObjectReader::symbol(std::size_t index) const {
  if (index >= state_->symbols.size()) {
    return std::unexpected(
        ObjectError(fmt::format("symbol index {} is out of range: the symbol table has {} entries",
                                index, state_->symbols.size())));
  }
  return &state_->symbols[index];
}

std::span<const Relocation> ObjectReader::relocations(std::size_t section_index) const {
  if (section_index >= state_->relocations.size()) return {};
  return state_->relocations[section_index];
}

std::span<const ProgramSegment> ObjectReader::segments() const { return state_->segments; }

std::expected<std::span<const std::uint8_t>, ObjectError> ObjectReader::segment_contents(
    std::size_t index) const {
  if (index >= state_->segments.size()) {
    return std::unexpected(ObjectError(
        fmt::format("segment index {} is out of range: the object has {} program headers", index,
                    state_->segments.size())));
  }
  const ProgramSegment& segment = state_->segments[index];
  if (segment.file_size == 0) return {};
  if (outside(segment.offset, segment.file_size, state_->size)) {
    return std::unexpected(ObjectError(fmt::format(
        "segment {} ({} file bytes at offset {:#x}) runs past the end of the file ({} bytes)",
        index, segment.file_size, segment.offset, state_->size)));
  }
  return std::span<const std::uint8_t>(state_->image.data() + segment.offset,
                                       static_cast<std::size_t>(segment.file_size));
}

std::span<const std::uint8_t> ObjectReader::bytes() const {
  return {state_->image.data(), state_->size};
}

}  // namespace ipu_elf
