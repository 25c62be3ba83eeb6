#pragma once
// Object inspection: proof that a file is an ELF32 little-endian IPU tile
// object, and a summary of what it provides and needs.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "ipu_elf/error.hpp"
#include "ipu_elf/object_reader.hpp"

namespace ipu_elf {

// The ELF machine number of the IPU tile.
inline constexpr std::uint16_t kIpuTileMachine = 248;

struct ObjectSummary {
  std::string architecture;                     // always "IPU tile"
  std::vector<std::string> sections;            // header order, null section excluded
  std::vector<std::string> defined_symbols;     // ascending by bytes, duplicates kept
  std::vector<std::string> undefined_symbols;   // ascending by bytes, duplicates kept
  std::vector<std::uint32_t> relocation_types;  // ascending, each once

  friend bool operator==(const ObjectSummary&, const ObjectSummary&) = default;
};

// `bytes` is the complete object file.
[[nodiscard]] std::expected<ObjectSummary, ElfError> inspect_object(
    std::span<const std::uint8_t> bytes);
// The same over a file's bytes that the reader takes over instead of copying.
[[nodiscard]] std::expected<ObjectSummary, ElfError> inspect_object(
    std::vector<std::uint8_t>&& bytes);
// The same over an object already parsed, which is not parsed again; the
// header is judged from the bytes the reader holds.
[[nodiscard]] std::expected<ObjectSummary, ElfError> inspect_object(const ObjectReader& reader);

}  // namespace ipu_elf
