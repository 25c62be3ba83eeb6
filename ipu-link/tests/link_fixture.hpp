#pragma once
// Helpers for linker tests: object pieces built with the shared test builder,
// and a link that runs both entry points and checks that they agree.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <vector>

#include "ipu_elf_test/object_builder.hpp"
#include "ipu_link/link.hpp"

namespace ipu_elf::link_test {

using Object = std::vector<std::uint8_t>;
using Objects = std::vector<Object>;

// Little-endian instruction or data words.
[[nodiscard]] std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> values);

// An allocated executable section.
[[nodiscard]] ipu_elf_test::TestSection code(std::string name, std::vector<std::uint8_t> contents,
                                             std::uint64_t alignment = 4);
// An allocated writable section.
[[nodiscard]] ipu_elf_test::TestSection data(std::string name, std::vector<std::uint8_t> contents,
                                             std::uint64_t alignment = 4);
// An uninitialised section of `size` bytes.
[[nodiscard]] ipu_elf_test::TestSection bss(std::string name, std::uint64_t size,
                                            std::uint64_t alignment = 4);

// A global function symbol at `value` in section `shndx`.
[[nodiscard]] ipu_elf_test::TestSymbol function(std::string name, ipu_elf_test::SectionIndex shndx,
                                                std::uint64_t value = 0);
// A global reference that the object leaves undefined.
[[nodiscard]] ipu_elf_test::TestSymbol undefined(std::string name);
// The local section symbol of section `shndx`.
[[nodiscard]] ipu_elf_test::TestSymbol section_symbol(ipu_elf_test::SectionIndex shndx);

// Links `objects` from their bytes and again through PreparedObjects (twice,
// so that a prepared value is shown to keep no state between links), through
// the first object prepared and extended by the others, and through a relink
// template of the options; expects identical results, errors included, and
// returns the one-shot result.
[[nodiscard]] std::expected<LinkedImage, ElfError> link_both(const Objects& objects,
                                                             const LinkOptions& options);

// The message of a failed link, or a note that it succeeded.
[[nodiscard]] std::string failure(const std::expected<LinkedImage, ElfError>& result);

// The little-endian word at `offset` of the image.
[[nodiscard]] std::uint32_t word_at(const LinkedImage& image, std::size_t offset);

}  // namespace ipu_elf::link_test
