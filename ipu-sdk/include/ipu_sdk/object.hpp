#pragma once
// An assembled relocatable object, before it becomes ELF: sections with their
// bytes and relocations, and symbols. Relocations against labels that are
// not global point at their section (the ELF section symbol) with the label
// offset in the addend, as GNU as does, so local names never reach the
// linker's symbol table.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ipu_sdk {

// Relocation types the assembler emits, in the tile linker's numbering. The
// assembler keeps its own names for them and shares no constant with the
// linker, so that one wrong number cannot move both sides at once; a test
// pins each to its literal number.
inline constexpr std::uint32_t reloc_setzi_immediate = 3;  // bits 0..19 of the word
inline constexpr std::uint32_t reloc_word = 4;             // the whole 32-bit word
inline constexpr std::uint32_t reloc_branch_target = 8;    // target / 4 in bits 0..18

enum class SymbolBinding : std::uint8_t { Local, Global, Weak };
enum class SymbolType : std::uint8_t { NoType, Function, Object };

struct ObjectSymbol {
  std::string name;
  std::optional<std::size_t> section;  // index into sections; none when undefined
  std::uint32_t value = 0;             // offset in its section
  std::uint32_t size = 0;
  SymbolBinding binding = SymbolBinding::Local;
  SymbolType type = SymbolType::NoType;
  friend bool operator==(const ObjectSymbol&, const ObjectSymbol&) = default;
};

struct RelocationTarget {
  enum class Kind : std::uint8_t { Symbol, Section };
  Kind kind = Kind::Symbol;
  std::size_t index = 0;  // into symbols or sections
  friend bool operator==(const RelocationTarget&, const RelocationTarget&) = default;
};

struct ObjectRelocation {
  std::uint32_t offset = 0;  // in the section
  std::uint32_t type = 0;
  RelocationTarget target;
  std::int32_t addend = 0;
  friend bool operator==(const ObjectRelocation&, const ObjectRelocation&) = default;
};

struct ObjectSection {
  std::string name;
  bool nobits = false;  // SHT_NOBITS: size but no bytes
  bool alloc = true;
  bool write = false;
  bool exec = false;
  std::uint32_t alignment = 1;
  std::vector<std::uint8_t> bytes;  // empty for nobits
  std::uint32_t size = 0;
  std::vector<ObjectRelocation> relocations;
  friend bool operator==(const ObjectSection&, const ObjectSection&) = default;
};

struct AssembledObject {
  std::string source_name;  // for the STT_FILE symbol
  std::vector<ObjectSection> sections;
  std::vector<ObjectSymbol> symbols;
  friend bool operator==(const AssembledObject&, const AssembledObject&) = default;
};

}  // namespace ipu_sdk
