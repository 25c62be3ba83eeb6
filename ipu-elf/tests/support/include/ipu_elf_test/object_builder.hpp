#pragma once
// The tests' one writer of ELF files. Builds small ELF objects with libelf:
// sections with contents, a symbol table, relocation sections and program
// headers; executable() makes an executable of segments with it. Defaults
// give an ELF32 little-endian relocatable object of machine 248 (IPU tile),
// the kind the SDK compiler produces; class, byte order, type and machine
// can be changed to make the objects the system must refuse.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ipu_elf_test {

// The indices the builder hands out. Each is its own type, so that a section
// index cannot be passed where a symbol index belongs; `value` is the number
// the object holds.
struct SectionIndex {  // a section-header index, as st_shndx holds it
  std::uint16_t value = 0;
  friend bool operator==(const SectionIndex&, const SectionIndex&) = default;
};
struct SymbolIndex {  // a symbol-table index, as r_info holds it
  std::uint32_t value = 0;
  friend bool operator==(const SymbolIndex&, const SymbolIndex&) = default;
};

// Section types and flags with their ELF values, so tests need not include <elf.h>.
inline constexpr std::uint32_t kProgbits = 1;
inline constexpr std::uint32_t kNobits = 8;
inline constexpr std::uint64_t kWrite = 0x1;
inline constexpr std::uint64_t kAlloc = 0x2;
inline constexpr std::uint64_t kExecinstr = 0x4;
inline constexpr std::uint64_t kTls = 0x400;

inline constexpr std::uint8_t kLocal = 0;
inline constexpr std::uint8_t kGlobal = 1;
inline constexpr std::uint8_t kWeak = 2;
inline constexpr std::uint8_t kNotype = 0;
inline constexpr std::uint8_t kObject = 1;
inline constexpr std::uint8_t kFunc = 2;
inline constexpr std::uint8_t kSectionType = 3;
inline constexpr std::uint8_t kFile = 4;

inline constexpr SectionIndex kUndef{0};
inline constexpr SectionIndex kAbs{0xFFF1};
inline constexpr SectionIndex kCommon{0xFFF2};
inline constexpr SectionIndex kXindex{0xFFFF};

// Symbol 0, the null symbol: a relocation naming it has an absolute target.
inline constexpr SymbolIndex kNoSymbol{0};

struct TestSection {
  std::string name{};
  std::uint32_t type = kProgbits;
  std::uint64_t flags = kAlloc | kExecinstr;
  std::vector<std::uint8_t> contents{};  // PROGBITS and other types with data
  std::uint64_t size = 0;                // NOBITS only: sh_size
  std::uint64_t alignment = 4;
  std::uint64_t address = 0;
  bool compress = false;  // store SHF_COMPRESSED (zlib) contents
};

struct TestSymbol {
  std::string name{};
  std::uint64_t value = 0;
  SectionIndex shndx = kUndef;  // from add_section, or kUndef/kAbs/...
  std::uint8_t binding = kGlobal;
  std::uint8_t type = kNotype;
  std::uint64_t size = 0;
  std::uint32_t extended_shndx = 0;  // written to .symtab_shndx when shndx is kXindex
};

struct TestRelocation {
  SectionIndex section{};  // the section it applies to, from add_section
  std::uint64_t offset = 0;
  std::uint32_t type = 0;
  SymbolIndex symbol = kNoSymbol;  // from add_symbol
  std::int64_t addend = 0;
  bool rela = true;  // in a .rela section; false for .rel (no addend)
};

struct TestSegment {
  std::uint32_t type = 1;  // PT_LOAD
  std::uint32_t flags = 5;
  std::uint64_t offset = 0;
  std::uint64_t address = 0;
  std::uint64_t file_size = 0;
  std::uint64_t memory_size = 0;
  std::uint64_t alignment = 4;
  // A section from add_section whose place in the file and size the
  // segment takes as its offset and file size; kUndef: those given above.
  SectionIndex holds = kUndef;
};

class ObjectBuilder {
 public:
  ObjectBuilder& elf_class(int value);  // 1 = ELF32, 2 = ELF64
  ObjectBuilder& data(int value);       // 1 = little-endian, 2 = big-endian
  ObjectBuilder& type(std::uint16_t value);
  ObjectBuilder& machine(std::uint16_t value);
  ObjectBuilder& entry(std::uint64_t value);

  // Returns the section-header index the section gets (the first is 1).
  SectionIndex add_section(TestSection section);
  // Returns the symbol-table index the symbol gets (the first is 1, after
  // the null symbol). Symbols keep the order of the calls.
  SymbolIndex add_symbol(TestSymbol symbol);
  // Relocations are grouped into one .rela/.rel section per target section,
  // in the order the targets were first named.
  void add_relocation(TestRelocation relocation);
  void add_segment(TestSegment segment);

  // The complete object file. Throws std::runtime_error when libelf fails,
  // which in a test means the fixture itself is wrong.
  [[nodiscard]] std::vector<std::uint8_t> build() const;

 private:
  friend class ObjectWriter;

  int class_ = 1;
  int data_ = 1;
  std::uint16_t type_ = 1;  // ET_REL
  std::uint16_t machine_ = 248;
  std::uint64_t entry_ = 0;
  std::vector<TestSection> sections_;
  std::vector<TestSymbol> symbols_;
  std::vector<TestRelocation> relocations_;
  std::vector<TestSegment> segments_;
};

// A small valid IPU tile object: .text with a function "kernel_main" that
// refers to an undefined "helper" through a type-4 relocation, .data with an
// object "table", and .bss.
[[nodiscard]] std::vector<std::uint8_t> minimal_tile_object();

// A segment of an executable: its type, address and file bytes, and its
// memory size when that is not the file bytes' size.
struct ExecutableSegment {
  ExecutableSegment(std::uint32_t segment_type, std::uint64_t segment_address,
                    std::vector<std::uint8_t> file_bytes,
                    std::optional<std::uint64_t> segment_memory_size = std::nullopt)
      : type(segment_type),
        address(segment_address),
        bytes(std::move(file_bytes)),
        memory_size(segment_memory_size) {}

  std::uint32_t type;  // 1: PT_LOAD
  std::uint64_t address;
  std::vector<std::uint8_t> bytes;
  std::optional<std::uint64_t> memory_size;
};

// An executable of machine 248 entered at 0x4c000, as the bootloader is
// built: ELF32 (or, with `elf_class` 2, ELF64) little-endian, each
// segment's bytes in a section of their own that its program header names.
[[nodiscard]] std::vector<std::uint8_t> executable(const std::vector<ExecutableSegment>& segments,
                                                   int elf_class = 1);

}  // namespace ipu_elf_test
