#pragma once
// A small stand-in for the compiled static runtime, built in the test: each
// routine in its own section so that retention shows, and a start routine
// that refers to four of the per-tile externals through `.word` relocations,
// so that the linked bytes reveal the values a tile was linked with.

#include <cstdint>
#include <string>
#include <vector>

#include "ipu_elf_test/object_builder.hpp"
#include "support/bytes.hpp"

namespace package_test {

// Offset of korvane_static_start inside its section; 0xE8 puts the entry at
// 0x4c100 when the section is placed first, at 0x4c018.
inline constexpr std::uint32_t kStartOffset = 0xE8;
// Words of the start routine that hold external values, in this order.
inline constexpr const char* kStartExternals[] = {
    "korvane_static_worker_sync_context", "korvane_static_program", "korvane_static_completion",
    "korvane_static_prng_seed"};

struct RuntimeShape {
  bool with_breakcheck = true;
  // A section big enough to spill into the second placement region.
  std::uint32_t high_bytes = 0;
};

inline std::vector<std::uint8_t> runtime_object(const RuntimeShape& shape = {}) {
  using namespace ipu_elf_test;
  ObjectBuilder object;
  const auto section = [&](const char* name, std::size_t bytes) {
    return object.add_section(
        TestSection{.name = name, .contents = std::vector<std::uint8_t>(bytes, 0x11)});
  };
  const auto start = section(".text.start", kStartOffset + 16);
  const auto complete = section(".text.complete", 8);
  const auto barrier = section(".text.barrier", 8);
  object.add_symbol(
      {.name = "korvane_static_start", .value = kStartOffset, .shndx = start, .type = kFunc});
  object.add_symbol({.name = "korvane_static_complete", .shndx = complete, .type = kFunc});
  object.add_symbol({.name = "korvane_static_worker_barrier", .shndx = barrier, .type = kFunc});
  if (shape.with_breakcheck) {
    const auto breakcheck = section(".text.breakcheck", 8);
    object.add_symbol({.name = "korvane_static_breakcheck", .shndx = breakcheck, .type = kFunc});
  }
  const auto unused = section(".text.unused", 8);
  object.add_symbol({.name = "korvane_static_unused", .shndx = unused, .type = kFunc});
  if (shape.high_bytes != 0) {
    const auto high = section(".text.high", shape.high_bytes);
    const auto symbol =
        object.add_symbol({.name = "korvane_static_high", .shndx = high, .type = kFunc});
    // Reached from start, so it is kept without being retained by name.
    object.add_relocation({.section = start, .offset = 0, .type = 4, .symbol = symbol});
  }
  std::uint64_t offset = kStartOffset;
  for (const char* name : kStartExternals) {
    const auto symbol = object.add_symbol({.name = name});
    object.add_relocation({.section = start, .offset = offset, .type = 4, .symbol = symbol});
    offset += 4;
  }
  return object.build();
}

// The external values a linked start routine carries, in kStartExternals order.
inline std::vector<std::uint32_t> start_words(const std::vector<std::uint8_t>& bytes,
                                              std::size_t start_offset) {
  std::vector<std::uint32_t> words;
  for (std::size_t i = 0; i < 4; ++i)
    words.push_back(support::load_le32(bytes.data() + start_offset + 4 * i));
  return words;
}

}  // namespace package_test
