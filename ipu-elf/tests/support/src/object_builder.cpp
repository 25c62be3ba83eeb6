#include "ipu_elf_test/object_builder.hpp"

#include <gelf.h>
#include <libelf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <stdexcept>
#include <string_view>

#include "support/file.hpp"

namespace ipu_elf_test {

namespace {

[[noreturn]] void fail(std::string_view what) {
  throw std::runtime_error(std::string(what) + ": " + elf_errmsg(-1));
}

// A string table under construction; offset 0 is the empty name.
class StringTable {
 public:
  std::size_t add(const std::string& text) {
    if (text.empty()) return 0;
    const std::size_t at = bytes_.size();
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    bytes_.push_back(0);
    return at;
  }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_{0};
};

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Data buffers must outlive elf_update; the builder keeps them here.
struct Buffers {
  std::vector<std::vector<std::uint8_t>> raw;
  std::vector<std::uint8_t>& add(std::vector<std::uint8_t> bytes) {
    raw.push_back(std::move(bytes));
    return raw.back();
  }
};

Elf_Scn* new_section(Elf* elf, std::uint32_t name, std::uint32_t type, std::uint64_t flags,
                     std::uint64_t alignment, std::uint32_t link, std::uint32_t info,
                     std::uint64_t entsize, std::uint64_t address) {
  Elf_Scn* scn = elf_newscn(elf);
  if (scn == nullptr) fail("elf_newscn");
  GElf_Shdr shdr{};
  if (gelf_getshdr(scn, &shdr) == nullptr) fail("gelf_getshdr");
  shdr.sh_name = name;
  shdr.sh_type = type;
  shdr.sh_flags = flags;
  shdr.sh_addralign = alignment;
  shdr.sh_link = link;
  shdr.sh_info = info;
  shdr.sh_entsize = entsize;
  shdr.sh_addr = address;
  if (gelf_update_shdr(scn, &shdr) == 0) fail("gelf_update_shdr");
  return scn;
}

Elf_Data* add_data(Elf_Scn* scn, void* buffer, std::size_t size, Elf_Type type,
                   std::size_t alignment) {
  Elf_Data* data = elf_newdata(scn);
  if (data == nullptr) fail("elf_newdata");
  data->d_buf = buffer;
  data->d_size = size;
  data->d_type = type;
  data->d_align = alignment == 0 ? 1 : alignment;
  data->d_version = EV_CURRENT;
  return data;
}

}  // namespace

ObjectBuilder& ObjectBuilder::elf_class(int value) { class_ = value; return *this; }
ObjectBuilder& ObjectBuilder::data(int value) { data_ = value; return *this; }
ObjectBuilder& ObjectBuilder::type(std::uint16_t value) { type_ = value; return *this; }
ObjectBuilder& ObjectBuilder::machine(std::uint16_t value) { machine_ = value; return *this; }
ObjectBuilder& ObjectBuilder::entry(std::uint64_t value) { entry_ = value; return *this; }

std::size_t ObjectBuilder::add_section(TestSection section) {
  sections_.push_back(std::move(section));
  return sections_.size();
}

std::size_t ObjectBuilder::add_symbol(TestSymbol symbol) {
  symbols_.push_back(std::move(symbol));
  return symbols_.size();
}

void ObjectBuilder::add_relocation(TestRelocation relocation) {
  relocations_.push_back(relocation);
}

void ObjectBuilder::add_segment(TestSegment segment) { segments_.push_back(segment); }

std::vector<std::uint8_t> ObjectBuilder::build() const {
  if (elf_version(EV_CURRENT) == EV_NONE) fail("elf_version");
  Descriptor file{::memfd_create("ipu-elf-test-object", MFD_CLOEXEC)};
  if (file.fd < 0) throw std::runtime_error("memfd_create failed");
  Elf* elf = elf_begin(file.fd, ELF_C_WRITE, nullptr);
  if (elf == nullptr) fail("elf_begin");
  struct Ender {
    Elf* elf;
    ~Ender() { elf_end(elf); }
  } ender{elf};

  if (gelf_newehdr(elf, class_) == nullptr) fail("gelf_newehdr");
  GElf_Ehdr ehdr{};
  if (gelf_getehdr(elf, &ehdr) == nullptr) fail("gelf_getehdr");
  ehdr.e_ident[EI_DATA] = static_cast<unsigned char>(data_);
  ehdr.e_type = type_;
  ehdr.e_machine = machine_;
  ehdr.e_version = EV_CURRENT;
  ehdr.e_entry = entry_;
  if (gelf_update_ehdr(elf, &ehdr) == 0) fail("gelf_update_ehdr");
  if (!segments_.empty() && gelf_newphdr(elf, segments_.size()) == nullptr) fail("gelf_newphdr");

  Buffers buffers;
  StringTable section_names;
  const bool is64 = class_ == ELFCLASS64;

  for (const TestSection& section : sections_) {
    Elf_Scn* scn = new_section(elf, static_cast<std::uint32_t>(section_names.add(section.name)),
                               section.type, section.flags, section.alignment, 0, 0, 0,
                               section.address);
    if (section.type == SHT_NOBITS) {
      add_data(scn, nullptr, section.size, ELF_T_BYTE, section.alignment);
    } else {
      auto& bytes = buffers.add(section.contents);
      add_data(scn, bytes.empty() ? nullptr : bytes.data(), bytes.size(), ELF_T_BYTE,
               section.alignment);
    }
    if (section.compress) {
      // libelf compresses only non-allocated sections; an allocated compressed
      // section is made by compressing first and restoring the flags after.
      GElf_Shdr shdr{};
      if (gelf_getshdr(scn, &shdr) == nullptr) fail("gelf_getshdr");
      shdr.sh_flags = section.flags & ~static_cast<std::uint64_t>(SHF_ALLOC);
      if (gelf_update_shdr(scn, &shdr) == 0) fail("gelf_update_shdr");
      if (elf_compress(scn, ELFCOMPRESS_ZLIB, ELF_CHF_FORCE) < 0) fail("elf_compress");
      if (gelf_getshdr(scn, &shdr) == nullptr) fail("gelf_getshdr");
      shdr.sh_flags |= section.flags;
      if (gelf_update_shdr(scn, &shdr) == 0) fail("gelf_update_shdr");
    }
  }

  // Relocation sections, one per target in order of first mention; their
  // indices follow the caller's sections, then the symbol and string tables.
  std::vector<std::pair<std::size_t, bool>> groups;  // (target, rela)
  for (const TestRelocation& relocation : relocations_) {
    const std::pair<std::size_t, bool> key{relocation.section, relocation.rela};
    bool known = false;
    for (const auto& group : groups) known = known || group == key;
    if (!known) groups.push_back(key);
  }
  const std::size_t symtab_index = sections_.size() + groups.size() + 1;
  const std::size_t strtab_index = symtab_index + 1;

  for (const auto& [target, rela] : groups) {
    const std::string prefix = rela ? ".rela" : ".rel";
    const std::string name =
        prefix + (target >= 1 && target <= sections_.size() ? sections_[target - 1].name : "");
    Elf_Scn* scn = new_section(elf, static_cast<std::uint32_t>(section_names.add(name)),
                               rela ? SHT_RELA : SHT_REL, 0, is64 ? 8 : 4,
                               static_cast<std::uint32_t>(symtab_index),
                               static_cast<std::uint32_t>(target),
                               gelf_fsize(elf, rela ? ELF_T_RELA : ELF_T_REL, 1, EV_CURRENT), 0);
    std::vector<const TestRelocation*> entries;
    for (const TestRelocation& relocation : relocations_) {
      if (relocation.section == target && relocation.rela == rela) entries.push_back(&relocation);
    }
    const std::size_t entry_size = gelf_fsize(elf, rela ? ELF_T_RELA : ELF_T_REL, 1, EV_CURRENT);
    // Memory-form records: filled with gelf_update_rel(a) once the data exists.
    auto& bytes = buffers.add(std::vector<std::uint8_t>(
        entries.size() * (is64 ? (rela ? sizeof(Elf64_Rela) : sizeof(Elf64_Rel))
                               : (rela ? sizeof(Elf32_Rela) : sizeof(Elf32_Rel)))));
    (void)entry_size;
    Elf_Data* data = add_data(scn, bytes.empty() ? nullptr : bytes.data(), bytes.size(),
                              rela ? ELF_T_RELA : ELF_T_REL, is64 ? 8 : 4);
    for (std::size_t k = 0; k < entries.size(); ++k) {
      const TestRelocation& r = *entries[k];
      const GElf_Xword info = is64 ? ELF64_R_INFO(r.symbol, r.type)
                                   : ELF64_R_INFO(r.symbol, r.type & 0xFF);
      if (rela) {
        GElf_Rela entry{r.offset, info, r.addend};
        if (gelf_update_rela(data, static_cast<int>(k), &entry) == 0) fail("gelf_update_rela");
      } else {
        GElf_Rel entry{r.offset, info};
        if (gelf_update_rel(data, static_cast<int>(k), &entry) == 0) fail("gelf_update_rel");
      }
    }
  }

  // The symbol table: null symbol first; sh_info is one past the last local.
  StringTable symbol_names;
  std::size_t first_global = symbols_.size() + 1;
  for (std::size_t k = symbols_.size(); k-- > 0;) {
    if (symbols_[k].binding != STB_LOCAL) first_global = k + 1;
  }
  {
    Elf_Scn* scn = new_section(elf, static_cast<std::uint32_t>(section_names.add(".symtab")),
                               SHT_SYMTAB, 0, is64 ? 8 : 4,
                               static_cast<std::uint32_t>(strtab_index),
                               static_cast<std::uint32_t>(first_global),
                               gelf_fsize(elf, ELF_T_SYM, 1, EV_CURRENT), 0);
    auto& bytes = buffers.add(std::vector<std::uint8_t>(
        (symbols_.size() + 1) * (is64 ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym))));
    Elf_Data* data = add_data(scn, bytes.data(), bytes.size(), ELF_T_SYM, is64 ? 8 : 4);
    for (std::size_t k = 0; k < symbols_.size(); ++k) {
      const TestSymbol& s = symbols_[k];
      GElf_Sym sym{};
      sym.st_name = static_cast<Elf64_Word>(symbol_names.add(s.name));
      sym.st_value = s.value;
      sym.st_size = s.size;
      sym.st_info = static_cast<unsigned char>(GELF_ST_INFO(s.binding, s.type));
      sym.st_shndx = s.shndx;
      if (gelf_update_sym(data, static_cast<int>(k + 1), &sym) == 0) fail("gelf_update_sym");
    }
  }
  {
    Elf_Scn* scn = new_section(elf, static_cast<std::uint32_t>(section_names.add(".strtab")),
                               SHT_STRTAB, 0, 1, 0, 0, 0, 0);
    auto& bytes = buffers.add(symbol_names.bytes());
    add_data(scn, bytes.data(), bytes.size(), ELF_T_BYTE, 1);
  }
  bool extended = false;
  for (const TestSymbol& s : symbols_) extended = extended || s.shndx == SHN_XINDEX;
  if (extended) {
    Elf_Scn* scn = new_section(elf, static_cast<std::uint32_t>(section_names.add(".symtab_shndx")),
                               SHT_SYMTAB_SHNDX, 0, 4, static_cast<std::uint32_t>(symtab_index),
                               0, 4, 0);
    std::vector<std::uint8_t> words((symbols_.size() + 1) * 4);
    for (std::size_t k = 0; k < symbols_.size(); ++k) {
      const std::uint32_t value = symbols_[k].shndx == SHN_XINDEX ? symbols_[k].extended_shndx : 0;
      std::memcpy(words.data() + (k + 1) * 4, &value, 4);
    }
    auto& bytes = buffers.add(std::move(words));
    add_data(scn, bytes.data(), bytes.size(), ELF_T_WORD, 4);
  }
  {
    const std::size_t name = section_names.add(".shstrtab");
    Elf_Scn* scn = new_section(elf, static_cast<std::uint32_t>(name), SHT_STRTAB, 0, 1, 0, 0, 0, 0);
    auto& bytes = buffers.add(section_names.bytes());
    add_data(scn, bytes.data(), bytes.size(), ELF_T_BYTE, 1);
    GElf_Ehdr header{};
    if (gelf_getehdr(elf, &header) == nullptr) fail("gelf_getehdr");
    header.e_shstrndx = static_cast<Elf64_Half>(elf_ndxscn(scn));
    if (gelf_update_ehdr(elf, &header) == 0) fail("gelf_update_ehdr");
  }

  if (!segments_.empty()) {
    // Lay the sections out first so that tests may point segments at them.
    if (elf_update(elf, ELF_C_NULL) < 0) fail("elf_update");
    for (std::size_t k = 0; k < segments_.size(); ++k) {
      const TestSegment& s = segments_[k];
      GElf_Phdr phdr{};
      phdr.p_type = s.type;
      phdr.p_flags = s.flags;
      phdr.p_offset = s.offset;
      phdr.p_vaddr = s.address;
      phdr.p_paddr = s.address;
      phdr.p_filesz = s.file_size;
      phdr.p_memsz = s.memory_size;
      phdr.p_align = s.alignment;
      if (gelf_update_phdr(elf, static_cast<int>(k), &phdr) == 0) fail("gelf_update_phdr");
    }
  }
  if (elf_update(elf, ELF_C_WRITE) < 0) fail("elf_update");

  const off_t length = ::lseek(file.fd, 0, SEEK_END);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
  if (::pread(file.fd, out.data(), out.size(), 0) != length) {
    throw std::runtime_error("reading the built object failed");
  }
  return out;
}

std::vector<std::uint8_t> minimal_tile_object() {
  ObjectBuilder builder;
  const std::size_t text = builder.add_section({.name = ".text", .contents = std::vector<std::uint8_t>(8, 0)});
  const std::size_t data = builder.add_section(
      {.name = ".data", .flags = kAlloc | kWrite, .contents = {1, 2, 3, 4}});
  builder.add_section({.name = ".bss", .type = kNobits, .flags = kAlloc | kWrite, .size = 16});
  builder.add_symbol({.name = "kernel_main", .shndx = static_cast<std::uint16_t>(text), .type = kFunc, .size = 8});
  builder.add_symbol({.name = "table", .shndx = static_cast<std::uint16_t>(data), .type = kObject, .size = 4});
  const std::size_t helper = builder.add_symbol({.name = "helper"});
  builder.add_relocation({.section = text, .offset = 4, .type = 4, .symbol = static_cast<std::uint32_t>(helper)});
  return builder.build();
}

}  // namespace ipu_elf_test
