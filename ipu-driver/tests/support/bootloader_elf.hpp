#pragma once
// Hand-built bootloader ELF files: a file header, program headers and the
// segments' file bytes after them, nothing else (no sections). Little-endian.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace ipu_driver_test {

struct ElfSegment {
  ElfSegment(std::uint32_t segment_type, std::uint64_t segment_address,
             std::vector<std::uint8_t> file_bytes,
             std::optional<std::uint64_t> segment_memory_size = std::nullopt)
      : type(segment_type),
        address(segment_address),
        bytes(std::move(file_bytes)),
        memory_size(segment_memory_size) {}

  std::uint32_t type;  // 1: PT_LOAD
  std::uint64_t address;
  std::vector<std::uint8_t> bytes;
  std::optional<std::uint64_t> memory_size;  // default: the file size
};

// An ELF32 (or, with elf64, ELF64) executable of machine 248.
[[nodiscard]] std::vector<std::uint8_t> bootloader_elf(const std::vector<ElfSegment>& segments,
                                                       bool elf64 = false);

// `size` bytes counting up from 0 (mod 251), so misplaced bytes show.
[[nodiscard]] std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed = 1);

}  // namespace ipu_driver_test
