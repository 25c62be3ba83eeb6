#pragma once
// ELF32 little-endian files of machine 248 (IPU tile), written with elfutils
// libelf: the relocatable objects popc produces and the executables of the
// bootloader build.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "ipu_sdk/error.hpp"
#include "ipu_sdk/object.hpp"

namespace ipu_sdk {

inline constexpr std::uint16_t ipu_tile_machine = 248;

// A relocatable object: the sections in order, then one .rela section per
// section with relocations, .symtab (null, file, section symbols, locals,
// then globals), .strtab and .shstrtab.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, SdkError> write_relocatable(
    const AssembledObject& object);

struct ExecutableSegment {
  std::uint32_t address = 0;
  std::vector<std::uint8_t> bytes;
  bool writable = false;
};

struct Executable {
  std::uint32_t entry = 0;
  std::vector<ExecutableSegment> segments;       // one PT_LOAD and one section each
  std::map<std::string, std::uint32_t> symbols;  // absolute symbols, for disassembly
};

// An executable with one PT_LOAD program header per segment.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, SdkError> write_executable(
    const Executable& executable);

}  // namespace ipu_sdk
