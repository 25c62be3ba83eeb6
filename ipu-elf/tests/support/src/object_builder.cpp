/*
 * Turns a description of sections, symbols, relocations and segments into the bytes of an ELF
 * file, using libelf on a file in memory. ObjectBuilder collects the entries; build() sets up a
 * MemoryFile and an ObjectWriter, calls the writer's functions in a fixed order and reads the
 * finished file back. The order matters because the indices of .symtab and .strtab are computed
 * before those sections exist, and because both name tables fill up while other sections are
 * written. libelf holds pointers into the writer's buffers until the last elf_update, so the
 * writer must stay alive until then.
 */
#include "ipu_elf_test/object_builder.hpp"

#include <gelf.h>
#include <libelf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string_view>

namespace ipu_elf_test {

namespace {

[[noreturn]] void fail(std::string_view what) {
  // With -1 elf_errmsg describes the latest libelf error and never returns null, so the
  // concatenation holds even when no error is recorded.
  throw std::runtime_error(std::string(what) + ": " + elf_errmsg(-1));
}

// From SHN_LORESERVE up, an st_shndx is no longer a section's index.
[[nodiscard]] SectionIndex section_index(std::size_t index) {
  if (index >= SHN_LORESERVE) throw std::runtime_error("too many sections for a test object");
  return SectionIndex{static_cast<std::uint16_t>(index)};
}

// A string table under construction; offset 0 is the empty name.
class StringTable {
 public:
  // Returns the offset where the name starts, which is what sh_name and st_name hold. Added to a
  // new table, ".text" gets 1 and ".data" then gets 7, after five letters and a terminator. Equal
  // names are stored again rather than shared.
  std::uint32_t add(const std::string& text) {
    if (text.empty()) return 0;
    const auto at = static_cast<std::uint32_t>(bytes_.size());
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    bytes_.push_back(0);
    return at;
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_{0};
};

// Data buffers must outlive elf_update; the writer keeps them here.
struct Buffers {
  // Growing the outer vector moves the inner ones but leaves their heap storage in place, so
  // data() pointers already given to libelf stay valid. The reference add() returns does not
  // survive the next add(), and a buffer must not be resized once libelf has its pointer.
  std::vector<std::vector<std::uint8_t>> raw;
  std::vector<std::uint8_t>& add(std::vector<std::uint8_t> bytes) {
    raw.push_back(std::move(bytes));
    return raw.back();
  }
};

// The section-header fields the tables set; the others stay zero.
struct Header {
  std::uint32_t name = 0;
  std::uint32_t type = 0;
  std::uint64_t flags = 0;
  std::uint64_t alignment = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  std::uint64_t entsize = 0;
  std::uint64_t address = 0;
};

// Appends a section, so the order of calls decides the section indices. Offset and size are not
// set here: libelf computes them from the section's data when elf_update lays out the file.
Elf_Scn* new_section(Elf* elf, const Header& header) {
  Elf_Scn* scn = elf_newscn(elf);
  if (scn == nullptr) fail("elf_newscn");
  GElf_Shdr shdr{};
  if (gelf_getshdr(scn, &shdr) == nullptr) fail("gelf_getshdr");
  shdr.sh_name = header.name;
  shdr.sh_type = header.type;
  shdr.sh_flags = header.flags;
  shdr.sh_addralign = header.alignment;
  shdr.sh_link = header.link;
  shdr.sh_info = header.info;
  shdr.sh_entsize = header.entsize;
  shdr.sh_addr = header.address;
  if (gelf_update_shdr(scn, &shdr) == 0) fail("gelf_update_shdr");
  return scn;
}

// Attaches the buffer without copying it. The type tells libelf how to convert on writing:
// ELF_T_BYTE goes out unchanged, while words, symbols and relocations are converted from the
// host's form to the class and byte order of the file.
Elf_Data* add_data(Elf_Scn* scn, void* buffer, std::size_t size, Elf_Type type,
                   std::size_t alignment) {
  Elf_Data* data = elf_newdata(scn);
  if (data == nullptr) fail("elf_newdata");
  data->d_buf = buffer;
  data->d_size = size;
  data->d_type = type;
  // ELF gives alignments 0 and 1 the same meaning, no constraint, so 0 is passed on as 1.
  data->d_align = alignment == 0 ? 1 : alignment;
  data->d_version = EV_CURRENT;
  return data;
}

// libelf writes through a descriptor; this one is a file in memory.
class MemoryFile {
 public:
  MemoryFile() : fd_(::memfd_create("ipu-elf-test-object", MFD_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("memfd_create failed");
    elf_ = elf_begin(fd_, ELF_C_WRITE, nullptr);
    // The destructor does not run for an object whose constructor throws, so the descriptor has to
    // be closed here before fail().
    if (elf_ == nullptr) {
      ::close(fd_);
      fail("elf_begin");
    }
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() {
    elf_end(elf_);
    ::close(fd_);
  }

  [[nodiscard]] Elf* elf() const { return elf_; }

  // The elf_update here lays out and writes the whole file, reading each attached buffer, so the
  // tables must be complete and their buffers still alive. The length then comes from seeking to
  // the end, and pread takes its own offset, so the moved file position does not matter.
  [[nodiscard]] std::vector<std::uint8_t> write() const {
    if (elf_update(elf_, ELF_C_WRITE) < 0) fail("elf_update");
    const off_t length = ::lseek(fd_, 0, SEEK_END);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
    if (::pread(fd_, out.data(), out.size(), 0) != length) {
      throw std::runtime_error("reading the built object failed");
    }
    return out;
  }

 private:
  int fd_;
  Elf* elf_ = nullptr;
};

}  // namespace

// Writes a builder's tables into a libelf object, one function per table, in
// the order their sections are created: the caller's sections, one
// relocation section per target and kind, .symtab, .strtab, .symtab_shndx
// when a symbol needs it, and .shstrtab. The ELF header comes first and the
// program headers last, once the sections are laid out.
class ObjectWriter {
 public:
  // Collects the distinct pairs of target section and table kind first, because their number fixes
  // where .symtab will land, and the relocation sections need that index for sh_link before
  // .symtab is created. For minimal_tile_object, 3 sections and 1 group put .symtab at 3 + 1 + 1 =
  // 5 and .strtab at 6.
  ObjectWriter(const ObjectBuilder& object, Elf* elf)
      : object_(object), elf_(elf), is64_(object.class_ == ELFCLASS64) {
    for (const TestRelocation& relocation : object_.relocations_) {
      const Group group{relocation.section, relocation.rela};
      bool known = false;
      for (const Group& seen : groups_) known = known || seen == group;
      if (!known) groups_.push_back(group);
    }
    // The relocation sections follow the caller's sections, and the symbol
    // and string tables follow them.
    symtab_ = section_index(object_.sections_.size() + groups_.size() + 1);
    strtab_ = section_index(symtab_.value + 1U);
  }

  void write_file_header() const {
    // The class chosen here decides the record sizes for everything after it, so this call
    // precedes the creation of any section.
    if (gelf_newehdr(elf_, object_.class_) == nullptr) fail("gelf_newehdr");
    GElf_Ehdr ehdr{};
    if (gelf_getehdr(elf_, &ehdr) == nullptr) fail("gelf_getehdr");
    // Sets the byte order libelf converts typed data to when it writes.
    ehdr.e_ident[EI_DATA] = static_cast<unsigned char>(object_.data_);
    ehdr.e_type = object_.type_;
    ehdr.e_machine = object_.machine_;
    ehdr.e_version = EV_CURRENT;
    ehdr.e_entry = object_.entry_;
    if (gelf_update_ehdr(elf_, &ehdr) == 0) fail("gelf_update_ehdr");
    // The program header table is allocated now, though filled last, so that the layout reserves
    // its room before section offsets are computed.
    if (!object_.segments_.empty() && gelf_newphdr(elf_, object_.segments_.size()) == nullptr) {
      fail("gelf_newphdr");
    }
  }

  void write_sections() {
    // These sections come first and in the order they were added, which makes the indices
    // add_section returned true in the file.
    for (const TestSection& section : object_.sections_) {
      Elf_Scn* scn = new_section(elf_, {.name = section_names_.add(section.name),
                                        .type = section.type,
                                        .flags = section.flags,
                                        .alignment = section.alignment,
                                        .address = section.address});
      if (section.type == SHT_NOBITS) {
        // A NOBITS section has a size but no bytes in the file, hence a null buffer with a nonzero
        // size.
        add_data(scn, nullptr, section.size, ELF_T_BYTE, section.alignment);
      } else {
        auto& bytes = buffers_.add(section.contents);
        add_data(scn, bytes.empty() ? nullptr : bytes.data(), bytes.size(), ELF_T_BYTE,
                 section.alignment);
      }
      // Compression works on the data already attached, so it has to follow add_data.
      if (section.compress) compress(scn, section.flags);
    }
  }

  void write_relocations() {
    for (const Group& group : groups_) {
      const std::size_t target = group.target.value;
      const std::vector<TestSection>& sections = object_.sections_;
      // Section 0 is the null section, so index 1 is sections[0]. A target outside the caller's
      // sections, such as kUndef, gives the bare name ".rela" or ".rel".
      const std::string name =
          std::string(group.rela ? ".rela" : ".rel") +
          (target >= 1 && target <= sections.size() ? sections[target - 1].name : "");
      const Elf_Type type = group.rela ? ELF_T_RELA : ELF_T_REL;
      Elf_Scn* scn =
          new_section(elf_, {.name = section_names_.add(name),
                             .type = group.rela ? std::uint32_t{SHT_RELA} : std::uint32_t{SHT_REL},
                             .alignment = word_alignment(),
                             .link = symtab_.value,
                             .info = group.target.value,
                             .entsize = gelf_fsize(elf_, type, 1, EV_CURRENT)});
      std::vector<const TestRelocation*> entries;
      // Within a group the relocations keep the order in which they were added.
      for (const TestRelocation& relocation : object_.relocations_) {
        if (relocation.section == group.target && relocation.rela == group.rela) {
          entries.push_back(&relocation);
        }
      }
      // Memory-form records: filled with gelf_update_rel(a) once the data exists.
      const std::size_t record = is64_ ? (group.rela ? sizeof(Elf64_Rela) : sizeof(Elf64_Rel))
                                       : (group.rela ? sizeof(Elf32_Rela) : sizeof(Elf32_Rel));
      auto& bytes = buffers_.add(std::vector<std::uint8_t>(entries.size() * record));
      Elf_Data* data = add_data(scn, bytes.empty() ? nullptr : bytes.data(), bytes.size(), type,
                                word_alignment());
      for (std::size_t k = 0; k < entries.size(); ++k) {
        const TestRelocation& r = *entries[k];
        // GElf records use the 64-bit layout of r_info, with the symbol in the upper 32 bits, and
        // libelf repacks it for ELF32, where the type has only 8 bits; the mask cuts it to fit.
        // Symbol 3 with type 4 is 0x300000004 here and 0x304 in an ELF32 file.
        const GElf_Xword info = is64_ ? ELF64_R_INFO(r.symbol.value, r.type)
                                      : ELF64_R_INFO(r.symbol.value, r.type & 0xFF);
        if (group.rela) {
          GElf_Rela entry{r.offset, info, r.addend};
          if (gelf_update_rela(data, static_cast<int>(k), &entry) == 0) fail("gelf_update_rela");
        } else {
          // A REL entry has no field for an addend, so r.addend is dropped.
          GElf_Rel entry{r.offset, info};
          if (gelf_update_rel(data, static_cast<int>(k), &entry) == 0) fail("gelf_update_rel");
        }
      }
    }
  }

  // The null symbol first; sh_info is one past the last local.
  void write_symbols() {
    const std::vector<TestSymbol>& symbols = object_.symbols_;
    // Walking backwards leaves the index of the first symbol that is not local, counting the null
    // symbol: local, local, global gives 3, and all locals give the symbol count plus 1. Symbols
    // are not reordered, so this value divides locals from the rest only if the caller adds the
    // locals first.
    std::size_t first_global = symbols.size() + 1;
    for (std::size_t k = symbols.size(); k-- > 0;) {
      if (symbols[k].binding != STB_LOCAL) first_global = k + 1;
    }
    Elf_Scn* scn = new_section(elf_, {.name = section_names_.add(".symtab"),
                                      .type = SHT_SYMTAB,
                                      .alignment = word_alignment(),
                                      .link = strtab_.value,
                                      .info = static_cast<std::uint32_t>(first_global),
                                      .entsize = gelf_fsize(elf_, ELF_T_SYM, 1, EV_CURRENT)});
    // One record more than there are symbols; the first stays zero and is the null symbol, which
    // is why symbol k is written at k + 1 below.
    auto& bytes = buffers_.add(std::vector<std::uint8_t>(
        (symbols.size() + 1) * (is64_ ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym))));
    Elf_Data* data = add_data(scn, bytes.data(), bytes.size(), ELF_T_SYM, word_alignment());
    for (std::size_t k = 0; k < symbols.size(); ++k) {
      const TestSymbol& s = symbols[k];
      GElf_Sym sym{};
      sym.st_name = symbol_names_.add(s.name);
      sym.st_value = s.value;
      sym.st_size = s.size;
      sym.st_info = static_cast<unsigned char>(GELF_ST_INFO(s.binding, s.type));
      sym.st_shndx = s.shndx.value;
      if (gelf_update_sym(data, static_cast<int>(k + 1), &sym) == 0) fail("gelf_update_sym");
    }
  }

  // After write_symbols, which fills it.
  void write_symbol_names() {
    // Must be the section created right after .symtab, since strtab_ was set to symtab_ + 1 and
    // .symtab already links to it.
    Elf_Scn* scn = new_section(
        elf_, {.name = section_names_.add(".strtab"), .type = SHT_STRTAB, .alignment = 1});
    auto& bytes = buffers_.add(symbol_names_.bytes());
    add_data(scn, bytes.data(), bytes.size(), ELF_T_BYTE, 1);
  }

  // Only when a symbol's index is in it.
  void write_extended_indices() {
    const std::vector<TestSymbol>& symbols = object_.symbols_;
    bool extended = false;
    // Created after .strtab, this optional section shifts only .shstrtab, whose index is not
    // computed in advance.
    for (const TestSymbol& s : symbols) extended = extended || s.shndx == kXindex;
    if (!extended) return;
    Elf_Scn* scn = new_section(elf_, {.name = section_names_.add(".symtab_shndx"),
                                      .type = SHT_SYMTAB_SHNDX,
                                      .alignment = 4,
                                      .link = symtab_.value,
                                      .entsize = 4});
    // The table runs parallel to .symtab, with a word for the null symbol too. One ordinary symbol
    // followed by one with kXindex and extended_shndx 1 gives the words 0, 0, 1.
    std::vector<std::uint8_t> words((symbols.size() + 1) * 4);
    for (std::size_t k = 0; k < symbols.size(); ++k) {
      const std::uint32_t value = symbols[k].shndx == kXindex ? symbols[k].extended_shndx : 0;
      // Copied in host byte order; ELF_T_WORD below has libelf convert it to the file's.
      std::memcpy(words.data() + (k + 1) * 4, &value, 4);
    }
    auto& bytes = buffers_.add(std::move(words));
    add_data(scn, bytes.data(), bytes.size(), ELF_T_WORD, 4);
  }

  // The last section, as it holds every other's name, its own included.
  void write_section_names() {
    // The name goes in before the bytes are copied into the buffer, as a later addition would not
    // reach the file.
    const std::uint32_t name = section_names_.add(".shstrtab");
    Elf_Scn* scn = new_section(elf_, {.name = name, .type = SHT_STRTAB, .alignment = 1});
    auto& bytes = buffers_.add(section_names_.bytes());
    add_data(scn, bytes.data(), bytes.size(), ELF_T_BYTE, 1);
    GElf_Ehdr header{};
    if (gelf_getehdr(elf_, &header) == nullptr) fail("gelf_getehdr");
    // Taken from libelf because the index depends on whether .symtab_shndx was written.
    header.e_shstrndx = static_cast<Elf64_Half>(elf_ndxscn(scn));
    if (gelf_update_ehdr(elf_, &header) == 0) fail("gelf_update_ehdr");
  }

  void write_program_headers() const {
    const std::vector<TestSegment>& segments = object_.segments_;
    if (segments.empty()) return;
    // Lay the sections out first so that tests may point segments at them.
    if (elf_update(elf_, ELF_C_NULL) < 0) fail("elf_update");
    for (std::size_t k = 0; k < segments.size(); ++k) {
      const TestSegment& s = segments[k];
      GElf_Phdr phdr{};
      phdr.p_type = s.type;
      phdr.p_flags = s.flags;
      phdr.p_offset = s.offset;
      phdr.p_vaddr = s.address;
      phdr.p_paddr = s.address;
      phdr.p_filesz = s.file_size;
      // sh_offset and sh_size are known only since the layout above. They replace the offset and
      // file size given in the segment, while the memory size remains the caller's.
      if (s.holds != kUndef) {
        GElf_Shdr shdr{};
        if (gelf_getshdr(elf_getscn(elf_, s.holds.value), &shdr) == nullptr) fail("gelf_getshdr");
        phdr.p_offset = shdr.sh_offset;
        phdr.p_filesz = shdr.sh_size;
      }
      phdr.p_memsz = s.memory_size;
      phdr.p_align = s.alignment;
      if (gelf_update_phdr(elf_, static_cast<int>(k), &phdr) == 0) fail("gelf_update_phdr");
    }
  }

 private:
  struct Group {  // the relocations of one target section in one kind of table
    SectionIndex target;
    bool rela;
    friend bool operator==(const Group&, const Group&) = default;
  };

  [[nodiscard]] std::uint64_t word_alignment() const { return is64_ ? 8 : 4; }

  // libelf compresses only non-allocated sections; an allocated compressed
  // section is made by compressing first and restoring the flags after.
  static void compress(Elf_Scn* scn, std::uint64_t flags) {
    GElf_Shdr shdr{};
    if (gelf_getshdr(scn, &shdr) == nullptr) fail("gelf_getshdr");
    shdr.sh_flags = flags & ~static_cast<std::uint64_t>(SHF_ALLOC);
    if (gelf_update_shdr(scn, &shdr) == 0) fail("gelf_update_shdr");
    // ELF_CHF_FORCE compresses even when the result is no smaller, as can happen with the few
    // bytes of a test section.
    if (elf_compress(scn, ELFCOMPRESS_ZLIB, ELF_CHF_FORCE) < 0) fail("elf_compress");
    // The header is read again because elf_compress changed its size and flags. Or-ing the flags
    // in then restores SHF_ALLOC and keeps the SHF_COMPRESSED that libelf set.
    if (gelf_getshdr(scn, &shdr) == nullptr) fail("gelf_getshdr");
    shdr.sh_flags |= flags;
    if (gelf_update_shdr(scn, &shdr) == 0) fail("gelf_update_shdr");
  }

  // Held by reference, so the builder must outlive the writer and stay unchanged while it works.
  const ObjectBuilder& object_;
  Elf* elf_;
  bool is64_;
  std::vector<Group> groups_;  // in order of first mention
  SectionIndex symtab_;
  SectionIndex strtab_;
  StringTable section_names_;
  StringTable symbol_names_;
  Buffers buffers_;
};

ObjectBuilder& ObjectBuilder::elf_class(int value) {
  class_ = value;
  return *this;
}
ObjectBuilder& ObjectBuilder::data(int value) {
  data_ = value;
  return *this;
}
ObjectBuilder& ObjectBuilder::type(std::uint16_t value) {
  type_ = value;
  return *this;
}
ObjectBuilder& ObjectBuilder::machine(std::uint16_t value) {
  machine_ = value;
  return *this;
}
ObjectBuilder& ObjectBuilder::entry(std::uint64_t value) {
  entry_ = value;
  return *this;
}

SectionIndex ObjectBuilder::add_section(TestSection section) {
  sections_.push_back(std::move(section));
  // The size after the push is the index, as the null section takes 0. Throws once the index would
  // reach SHN_LORESERVE.
  return section_index(sections_.size());
}

SymbolIndex ObjectBuilder::add_symbol(TestSymbol symbol) {
  symbols_.push_back(std::move(symbol));
  return SymbolIndex{static_cast<std::uint32_t>(symbols_.size())};
}

void ObjectBuilder::add_relocation(TestRelocation relocation) {
  relocations_.push_back(relocation);
}

void ObjectBuilder::add_segment(TestSegment segment) { segments_.push_back(segment); }

// Leaves the builder unchanged, so it can be extended and built again; each call starts a new file
// and writer.
std::vector<std::uint8_t> ObjectBuilder::build() const {
  // libelf requires this call before its other functions.
  if (elf_version(EV_CURRENT) == EV_NONE) fail("elf_version");
  const MemoryFile file;
  // Declared after the file, the writer and its buffers are destroyed before it, but only after
  // file.write() in the return statement has read them.
  ObjectWriter writer(*this, file.elf());
  writer.write_file_header();
  writer.write_sections();
  writer.write_relocations();
  writer.write_symbols();
  writer.write_symbol_names();
  writer.write_extended_indices();
  writer.write_section_names();
  writer.write_program_headers();
  return file.write();
}

std::vector<std::uint8_t> minimal_tile_object() {
  ObjectBuilder builder;
  const auto text =
      builder.add_section({.name = ".text", .contents = std::vector<std::uint8_t>(8, 0)});
  const auto data =
      builder.add_section({.name = ".data", .flags = kAlloc | kWrite, .contents = {1, 2, 3, 4}});
  builder.add_section({.name = ".bss", .type = kNobits, .flags = kAlloc | kWrite, .size = 16});
  builder.add_symbol({.name = "kernel_main", .shndx = text, .type = kFunc, .size = 8});
  builder.add_symbol({.name = "table", .shndx = data, .type = kObject, .size = 4});
  const auto helper = builder.add_symbol({.name = "helper"});
  builder.add_relocation({.section = text, .offset = 4, .type = 4, .symbol = helper});
  return builder.build();
}

std::vector<std::uint8_t> executable(const std::vector<ExecutableSegment>& segments,
                                     int elf_class) {
  ObjectBuilder builder;
  builder.elf_class(elf_class).type(2).entry(0x4C000);  // ET_EXEC
  for (std::size_t k = 0; k < segments.size(); ++k) {
    const ExecutableSegment& s = segments[k];
    const SectionIndex section = builder.add_section(
        {.name = ".segment" + std::to_string(k), .contents = s.bytes, .address = s.address});
    // Offset and file size are left out because `holds` supplies them from the section. Without a
    // given memory size the segment occupies just its file bytes.
    builder.add_segment({.type = s.type,
                         .address = s.address,
                         .memory_size = s.memory_size.value_or(s.bytes.size()),
                         .holds = section});
  }
  return builder.build();
}

}  // namespace ipu_elf_test
