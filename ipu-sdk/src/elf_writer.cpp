// libelf writes through a file descriptor, so the image is built in an
// anonymous memory file and read back: callers get bytes and decide where
// they go (a container, standard output, a file).

#include "ipu_sdk/elf_writer.hpp"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace ipu_sdk {

namespace {

// Joins the name of the failed call to libelf's own text. elf_errmsg(-1) describes the latest
// libelf error, so another failing libelf call in between would change what is reported.
SdkError libelf_error(std::string_view what) {
  return SdkError::elf(fmt::format("{}: {}", what, elf_errmsg(-1)));
}

// Builds the bytes of an ELF string table: NUL-terminated names laid end to end, each known by its
// offset. The first add(".text") returns 1 and a following add(".data") returns 7, past the five
// characters and their NUL. Equal names are not merged; a second add of the same text appends
// another copy.
class StringTable {
 public:
  // ELF reserves offset 0 for the empty name, so the table starts with a lone NUL and add can
  // answer 0 for empty text without growing.
  StringTable() { bytes_.push_back('\0'); }
  std::uint32_t add(std::string_view text) {
    if (text.empty()) return 0;
    const auto at = static_cast<std::uint32_t>(bytes_.size());
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    bytes_.push_back('\0');
    return at;
  }
  // A data pointer taken from here holds only until the next add, which may move the buffer. Take
  // it once the last name is in.
  const std::vector<char>& bytes() const { return bytes_; }

 private:
  std::vector<char> bytes_;
};

// An anonymous file for libelf to write into; closed on every path.
class MemoryFile {
 public:
  // errno is copied at once because later calls can overwrite it. The constructor itself reports
  // nothing: begin tests fd() and turns error() into an SdkError.
  MemoryFile() : fd_(memfd_create("ipu-sdk-elf", MFD_CLOEXEC)), error_(fd_ < 0 ? errno : 0) {}
  ~MemoryFile() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor twice.
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  [[nodiscard]] int fd() const { return fd_; }
  // The errno of a failed creation.
  [[nodiscard]] support::IoError error() const { return support::IoError(error_); }

  // Reads the finished image into a new buffer. It must come after the elf_update that writes the
  // file, since until then there is no image to read.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, SdkError> contents() const {
    // The seek serves only for its return value, the file size; pread below takes explicit offsets
    // and does not depend on the file position.
    const off_t size = lseek(fd_, 0, SEEK_END);
    if (size < 0) return std::unexpected(SdkError::io("ELF image", support::IoError::last()));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::size_t done = 0;
    // pread may return fewer bytes than asked for, so the loop goes on from the count reached so
    // far; an interrupted call is simply repeated.
    while (done < bytes.size()) {
      const ssize_t n =
          pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(SdkError::io("ELF image", support::IoError::last()));
      // End of file before the expected size would otherwise repeat forever, as done would stop
      // growing.
      if (n == 0) return std::unexpected(SdkError::elf("ELF image shrank while being read"));
      done += static_cast<std::size_t>(n);
    }
    return bytes;
  }

 private:
  // Keep fd_ declared before error_: members are initialized in this order, and the initializer of
  // error_ reads fd_.
  int fd_;
  int error_;
};

// Owns a libelf descriptor, so that each early return in the writers ends it. Both writers declare
// it after the MemoryFile, which means it is destroyed first, while the file descriptor is still
// open.
class ElfHandle {
 public:
  explicit ElfHandle(Elf* elf) : elf_(elf) {}
  ~ElfHandle() {
    if (elf_ != nullptr) elf_end(elf_);
  }
  ElfHandle(const ElfHandle&) = delete;
  ElfHandle& operator=(const ElfHandle&) = delete;
  [[nodiscard]] Elf* get() const { return elf_; }

 private:
  Elf* elf_;
};

// A section already added to the image. The pointer is for changing its header later; the index is
// what other headers and symbols store to refer to it. A null scn marks an input section that got
// no relocation section.
struct NewSection {
  Elf_Scn* scn = nullptr;
  std::size_t index = 0;
};

// Appends one section with a single data block and fills its header. Sections are numbered in the
// order of these calls, starting at 1 because ELF keeps index 0 for the null section. The data is
// not copied, and the name is an offset into the section-name table. sh_link and sh_info are left
// for set_link, since they may refer to sections that do not exist yet.
std::expected<NewSection, SdkError> add_section(Elf* elf, std::uint32_t name, std::uint32_t type,
                                                std::uint64_t flags, std::uint64_t address,
                                                std::uint64_t alignment, const void* data,
                                                std::size_t size, Elf_Type data_type,
                                                std::uint64_t entry_size = 0) {
  Elf_Scn* scn = elf_newscn(elf);
  if (scn == nullptr) return std::unexpected(libelf_error("elf_newscn"));
  Elf_Data* d = elf_newdata(scn);
  if (d == nullptr) return std::unexpected(libelf_error("elf_newdata"));
  // libelf keeps the pointer until elf_update; callers keep the buffers alive.
  d->d_buf = const_cast<void*>(data);
  d->d_size = size;
  // The type tells libelf how to convert the data to the file's byte order: symbols and
  // relocations are converted field by field, bytes are copied as they are.
  d->d_type = data_type;
  // ELF gives alignments 0 and 1 the same meaning, no constraint; 1 is used so that the layout has
  // a nonzero value to work with.
  d->d_align = alignment == 0 ? 1 : alignment;
  d->d_version = EV_CURRENT;
  GElf_Shdr shdr;
  // The header is read, changed and written back as a whole, so the fields not assigned here keep
  // what libelf put in them.
  if (gelf_getshdr(scn, &shdr) == nullptr) return std::unexpected(libelf_error("gelf_getshdr"));
  shdr.sh_name = name;
  shdr.sh_type = type;
  shdr.sh_flags = flags;
  shdr.sh_addr = address;
  shdr.sh_addralign = alignment == 0 ? 1 : alignment;
  shdr.sh_size = size;
  shdr.sh_entsize = entry_size;
  if (gelf_update_shdr(scn, &shdr) == 0) return std::unexpected(libelf_error("gelf_update_shdr"));
  return NewSection{scn, elf_ndxscn(scn)};
}

// Fills the two header fields whose meaning depends on the section type. For a symbol table they
// are its string table and its first non-local symbol; for a relocation section, its symbol table
// and the section it patches.
std::expected<void, SdkError> set_link(Elf_Scn* scn, std::uint32_t link, std::uint32_t info) {
  GElf_Shdr shdr;
  if (gelf_getshdr(scn, &shdr) == nullptr) return std::unexpected(libelf_error("gelf_getshdr"));
  shdr.sh_link = link;
  shdr.sh_info = info;
  if (gelf_update_shdr(scn, &shdr) == 0) return std::unexpected(libelf_error("gelf_update_shdr"));
  return {};
}

// Opens a libelf descriptor on the memory file and fills the ELF32 header. The caller owns the
// returned pointer and puts it in an ElfHandle at once. A failed memory file is reported here, so
// the writers need no check of their own.
std::expected<Elf*, SdkError> begin(const MemoryFile& file, std::uint16_t type,
                                    std::uint32_t entry) {
  if (file.fd() < 0) return std::unexpected(SdkError::io("ELF image", file.error()));
  // libelf requires the version handshake before elf_begin.
  if (elf_version(EV_CURRENT) == EV_NONE) return std::unexpected(libelf_error("elf_version"));
  Elf* elf = elf_begin(file.fd(), ELF_C_WRITE, nullptr);
  if (elf == nullptr) return std::unexpected(libelf_error("elf_begin"));
  Elf32_Ehdr* ehdr = elf32_newehdr(elf);
  if (ehdr == nullptr) {
    // No ElfHandle owns the descriptor yet, so this path has to end it by hand.
    elf_end(elf);
    return std::unexpected(libelf_error("elf32_newehdr"));
  }
  // The file is little-endian whatever the host is; libelf converts headers and typed data
  // according to this byte.
  ehdr->e_ident[EI_DATA] = ELFDATA2LSB;
  ehdr->e_ident[EI_OSABI] = ELFOSABI_NONE;
  ehdr->e_type = type;
  ehdr->e_machine = ipu_tile_machine;
  ehdr->e_version = EV_CURRENT;
  ehdr->e_entry = entry;
  return elf;
}

// Records which section holds the section names. Readers find the names through this field alone,
// so it is set once that section, the last one, has its index.
std::expected<void, SdkError> set_shstrndx(Elf* elf, std::size_t index) {
  Elf32_Ehdr* ehdr = elf32_getehdr(elf);
  if (ehdr == nullptr) return std::unexpected(libelf_error("elf32_getehdr"));
  ehdr->e_shstrndx = static_cast<Elf32_Half>(index);
  return {};
}

// The return after the switch covers a value outside the enumerators; with no default case, a
// compiler can still warn when a new enumerator is left out.
std::uint8_t binding_of(SymbolBinding binding) {
  switch (binding) {
    case SymbolBinding::Local: return STB_LOCAL;
    case SymbolBinding::Global: return STB_GLOBAL;
    case SymbolBinding::Weak: return STB_WEAK;
  }
  return STB_LOCAL;
}

std::uint8_t type_of(SymbolType type) {
  switch (type) {
    case SymbolType::NoType: return STT_NOTYPE;
    case SymbolType::Function: return STT_FUNC;
    case SymbolType::Object: return STT_OBJECT;
  }
  return STT_NOTYPE;
}

}  // namespace

// The symbol table, its string table and the section-name table, last in
// every file popc writes (so .shstrtab holds every name, its own included);
// the symbol table links its strings and says where its globals begin.
struct SymbolTables {
  NewSection symtab;
  NewSection names;
};

// Adds the three closing tables and links the symbols to their strings. Both string tables and the
// symbol list must outlive the caller's last elf_update, as libelf holds pointers into them.
// first_global is the index of the first non-local symbol, which ELF expects in the symbol table's
// sh_info.
std::expected<SymbolTables, SdkError> add_symbol_tables(Elf* elf, StringTable& shstrtab,
                                                        const StringTable& strtab,
                                                        const std::vector<Elf32_Sym>& symbols,
                                                        std::uint32_t first_global) {
  auto symtab = add_section(elf, shstrtab.add(".symtab"), SHT_SYMTAB, 0, 0, 4, symbols.data(),
                            symbols.size() * sizeof(Elf32_Sym), ELF_T_SYM, sizeof(Elf32_Sym));
  if (!symtab) return std::unexpected(std::move(symtab.error()));
  // Both names go in before the bytes of shstrtab are taken below. An add after that could move
  // the buffer libelf points to, and the recorded size would leave out the new name.
  const std::uint32_t strtab_name = shstrtab.add(".strtab");
  const std::uint32_t shstrtab_name = shstrtab.add(".shstrtab");
  auto strings = add_section(elf, strtab_name, SHT_STRTAB, 0, 0, 1, strtab.bytes().data(),
                             strtab.bytes().size(), ELF_T_BYTE);
  if (!strings) return std::unexpected(std::move(strings.error()));
  auto names = add_section(elf, shstrtab_name, SHT_STRTAB, 0, 0, 1, shstrtab.bytes().data(),
                           shstrtab.bytes().size(), ELF_T_BYTE);
  if (!names) return std::unexpected(std::move(names.error()));
  if (auto ok = set_link(symtab->scn, static_cast<std::uint32_t>(strings->index), first_global);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return SymbolTables{*symtab, *names};
}

// Builds the object in dependency order: content sections first, so symbols can name their
// indices; then symbols, so relocations can name theirs; then the relocation sections and closing
// tables; last the links between them. Each buffer handed to add_section is complete by then and
// lives until the function returns.
std::expected<std::vector<std::uint8_t>, SdkError> write_relocatable(
    const AssembledObject& object) {
  // Section indices must stay below SHN_LORESERVE (each section may bring a
  // .rela section, plus the three tables), and relocation entries hold 24
  // bits of symbol index: beyond these the fields would be truncated.
  const std::size_t max_sections = (SHN_LORESERVE - 4) / 2;
  if (object.sections.size() > max_sections) {
    return std::unexpected(
        SdkError::elf(fmt::format("{} sections do not fit an ELF32 object (at most {})",
                                  object.sections.size(), max_sections)));
  }
  // The 2 stands for the null symbol and the file symbol. Without a source name there is no file
  // symbol, and the count is one too high, which only makes the check stricter.
  const std::size_t symbol_count = 2 + object.sections.size() + object.symbols.size();
  if (symbol_count > 0xFFFFFF) {
    return std::unexpected(SdkError::elf(
        fmt::format("{} symbols do not fit the relocations of an ELF32 object", symbol_count)));
  }
  MemoryFile file;
  auto started = begin(file, ET_REL, 0);
  if (!started) return std::unexpected(std::move(started.error()));
  ElfHandle elf(*started);

  StringTable shstrtab;
  StringTable strtab;
  // Maps a position in object.sections to the ELF section index.
  std::vector<std::size_t> section_index(object.sections.size());
  for (std::size_t i = 0; i < object.sections.size(); ++i) {
    const ObjectSection& s = object.sections[i];
    std::uint64_t flags = 0;
    if (s.alloc) flags |= SHF_ALLOC;
    if (s.write) flags |= SHF_WRITE;
    if (s.exec) flags |= SHF_EXECINSTR;
    // A section without data passes a null buffer with its real size: SHT_NOBITS takes no room in
    // the file, but its header still states how much memory it needs.
    auto added = add_section(elf.get(), shstrtab.add(s.name), s.nobits ? SHT_NOBITS : SHT_PROGBITS,
                             flags, 0, s.alignment, s.nobits ? nullptr : s.bytes.data(),
                             s.nobits ? s.size : s.bytes.size(), ELF_T_BYTE);
    if (!added) return std::unexpected(std::move(added.error()));
    section_index[i] = added->index;
  }

  // Symbols: null, the file, one section symbol per section, the local
  // labels, then every global or weak symbol (ELF wants locals first).
  std::vector<Elf32_Sym> symbols(1);
  const auto push = [&](std::uint32_t name, std::uint32_t value, std::uint32_t size,
                        std::uint8_t bind, std::uint8_t type, std::uint16_t shndx) {
    Elf32_Sym sym{};
    sym.st_name = name;
    sym.st_value = value;
    sym.st_size = size;
    sym.st_info = ELF32_ST_INFO(bind, type);
    sym.st_shndx = shndx;
    symbols.push_back(sym);
  };
  const auto base_name = [](std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
  };
  if (!object.source_name.empty()) {
    // The file symbol carries only the last path component, so "a/b/c.s" is stored as "c.s"; a
    // path without a slash is stored whole.
    push(strtab.add(base_name(object.source_name)), 0, 0, STB_LOCAL, STT_FILE, SHN_ABS);
  }
  // The position of each section's symbol, for relocations that target a place in a section rather
  // than a named symbol. These symbols have no name of their own, as the section header already
  // gives one.
  std::vector<std::size_t> section_symbol(object.sections.size());
  for (std::size_t i = 0; i < object.sections.size(); ++i) {
    section_symbol[i] = symbols.size();
    push(0, 0, 0, STB_LOCAL, STT_SECTION, static_cast<std::uint16_t>(section_index[i]));
  }
  std::vector<std::size_t> symbol_index(object.symbols.size());
  // Two passes over the same list put locals ahead of the rest while each group keeps its order.
  // symbol_index maps a position in object.symbols to the resulting table index, whichever pass
  // placed it.
  for (const bool locals : {true, false}) {
    for (std::size_t i = 0; i < object.symbols.size(); ++i) {
      const ObjectSymbol& s = object.symbols[i];
      if ((s.binding == SymbolBinding::Local) != locals) continue;
      symbol_index[i] = symbols.size();
      // A symbol without a section is undefined here and left for the linker to find.
      const std::uint16_t shndx =
          s.section ? static_cast<std::uint16_t>(section_index[*s.section]) : SHN_UNDEF;
      push(strtab.add(s.name), s.value, s.size, binding_of(s.binding), type_of(s.type), shndx);
    }
    if (locals) {
      // sh_info of .symtab: the index of the first non-local symbol.
      symbol_index.push_back(symbols.size());
    }
  }
  const std::size_t first_global = symbol_index.back();
  symbol_index.pop_back();

  // The entries are all gathered before any relocation section is added, because libelf keeps a
  // pointer to each inner vector's data and a later push_back could move it.
  std::vector<std::vector<Elf32_Rela>> relocations(object.sections.size());
  for (std::size_t i = 0; i < object.sections.size(); ++i) {
    for (const ObjectRelocation& r : object.sections[i].relocations) {
      // A target index counts within its own kind, sections or symbols, so each kind has its own
      // map to the symbol table.
      const std::size_t symbol = r.target.kind == RelocationTarget::Kind::Section
                                     ? section_symbol[r.target.index]
                                     : symbol_index[r.target.index];
      Elf32_Rela rela{};
      rela.r_offset = r.offset;
      rela.r_info = ELF32_R_INFO(symbol, r.type);
      rela.r_addend = r.addend;
      relocations[i].push_back(rela);
    }
  }
  std::vector<NewSection> rela_sections(object.sections.size());
  for (std::size_t i = 0; i < object.sections.size(); ++i) {
    // A section without relocations gets no .rela section; its entry in rela_sections keeps a null
    // scn, which the linking loop below skips.
    if (relocations[i].empty()) continue;
    auto added =
        add_section(elf.get(), shstrtab.add(".rela" + object.sections[i].name), SHT_RELA,
                    SHF_INFO_LINK, 0, 4, relocations[i].data(),
                    relocations[i].size() * sizeof(Elf32_Rela), ELF_T_RELA, sizeof(Elf32_Rela));
    if (!added) return std::unexpected(std::move(added.error()));
    rela_sections[i] = *added;
  }
  auto tables = add_symbol_tables(elf.get(), shstrtab, strtab, symbols,
                                  static_cast<std::uint32_t>(first_global));
  if (!tables) return std::unexpected(std::move(tables.error()));
  // These links have to wait until now, because the symbol table's index is known only after the
  // last .rela section has been added.
  for (std::size_t i = 0; i < object.sections.size(); ++i) {
    if (rela_sections[i].scn == nullptr) continue;
    if (auto ok = set_link(rela_sections[i].scn, static_cast<std::uint32_t>(tables->symtab.index),
                           static_cast<std::uint32_t>(section_index[i]));
        !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  if (auto ok = set_shstrndx(elf.get(), tables->names.index); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Computes the layout and writes the file in one step; nothing needs the file offsets
  // beforehand, unlike in write_executable.
  if (elf_update(elf.get(), ELF_C_WRITE) < 0) return std::unexpected(libelf_error("elf_update"));
  return file.contents();
}

// Writes one section and one load segment for each executable segment. The program header table is
// created before the layout, so that room is kept for it, and filled after, when the section
// offsets are known.
std::expected<std::vector<std::uint8_t>, SdkError> write_executable(const Executable& executable) {
  MemoryFile file;
  auto started = begin(file, ET_EXEC, executable.entry);
  if (!started) return std::unexpected(std::move(started.error()));
  ElfHandle elf(*started);
  // With no segments, no table is asked for, so a null result is not an error then.
  if (elf32_newphdr(elf.get(), executable.segments.size()) == nullptr &&
      !executable.segments.empty()) {
    return std::unexpected(libelf_error("elf32_newphdr"));
  }

  StringTable shstrtab;
  StringTable strtab;
  std::vector<NewSection> sections;
  for (std::size_t i = 0; i < executable.segments.size(); ++i) {
    const ExecutableSegment& segment = executable.segments[i];
    // Names run .text, .text.1, .text.2 and so on, which keeps them distinct.
    const std::string name = i == 0 ? ".text" : fmt::format(".text.{}", i);
    std::uint64_t flags = SHF_ALLOC | SHF_EXECINSTR;
    if (segment.writable) flags |= SHF_WRITE;
    auto added = add_section(elf.get(), shstrtab.add(name), SHT_PROGBITS, flags, segment.address, 4,
                             segment.bytes.data(), segment.bytes.size(), ELF_T_BYTE);
    if (!added) return std::unexpected(std::move(added.error()));
    // Kept in segment order: sections[i] belongs to segments[i] in both loops below.
    sections.push_back(*added);
  }
  std::vector<Elf32_Sym> symbols(1);
  for (const auto& [name, value] : executable.symbols) {
    Elf32_Sym sym{};
    sym.st_name = strtab.add(name);
    sym.st_value = value;
    sym.st_info = ELF32_ST_INFO(STB_GLOBAL, STT_NOTYPE);
    // The starting assumption is an absolute symbol without a type; it stands when no segment
    // contains the value.
    sym.st_shndx = SHN_ABS;
    // A symbol inside a segment belongs to that segment's section.
    for (std::size_t i = 0; i < executable.segments.size(); ++i) {
      const auto& segment = executable.segments[i];
      // Subtracting after the first comparison cannot wrap, whereas address plus size could. For a
      // segment of 0x20 bytes at 0x100, 0x11f lies inside and 0x120 does not, so a label at the
      // very end stays absolute.
      if (value >= segment.address && value - segment.address < segment.bytes.size()) {
        sym.st_shndx = static_cast<std::uint16_t>(sections[i].index);
        sym.st_info = ELF32_ST_INFO(STB_GLOBAL, STT_FUNC);
      }
    }
    symbols.push_back(sym);
  }
  // Only the null symbol is local here, so the globals begin at 1.
  auto tables = add_symbol_tables(elf.get(), shstrtab, strtab, symbols, 1);
  if (!tables) return std::unexpected(std::move(tables.error()));
  if (auto ok = set_shstrndx(elf.get(), tables->names.index); !ok) {
    return std::unexpected(std::move(ok.error()));
  }

  // Lay the file out first, then point each program header at its section.
  if (elf_update(elf.get(), ELF_C_NULL) < 0) return std::unexpected(libelf_error("elf_update"));
  for (std::size_t i = 0; i < executable.segments.size(); ++i) {
    GElf_Shdr shdr;
    if (gelf_getshdr(sections[i].scn, &shdr) == nullptr) {
      return std::unexpected(libelf_error("gelf_getshdr"));
    }
    GElf_Phdr phdr{};
    phdr.p_type = PT_LOAD;
    phdr.p_offset = shdr.sh_offset;
    phdr.p_vaddr = executable.segments[i].address;
    phdr.p_paddr = executable.segments[i].address;
    // File size and memory size are equal: the segment's bytes are all stored, with no zero-filled
    // tail for a loader to add.
    phdr.p_filesz = executable.segments[i].bytes.size();
    phdr.p_memsz = executable.segments[i].bytes.size();
    phdr.p_flags = PF_R | PF_X | (executable.segments[i].writable ? PF_W : 0);
    phdr.p_align = 4;
    if (gelf_update_phdr(elf.get(), static_cast<int>(i), &phdr) == 0) {
      return std::unexpected(libelf_error("gelf_update_phdr"));
    }
  }
  // Marks the program headers as changed since the layout, so the final update writes them out.
  elf_flagphdr(elf.get(), ELF_C_SET, ELF_F_DIRTY);
  if (elf_update(elf.get(), ELF_C_WRITE) < 0) return std::unexpected(libelf_error("elf_update"));
  return file.contents();
}

}  // namespace ipu_sdk
