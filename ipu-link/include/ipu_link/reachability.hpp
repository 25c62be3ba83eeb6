#pragma once
// Section reachability: the sections a link keeps. Vertices are sections and
// edges are relocations; the walk starts at the sections defining the root
// symbols and follows relocations across objects by global symbol name.

#include <expected>
#include <set>
#include <span>
#include <string>

#include "ipu_elf/error.hpp"
#include "ipu_link/objects.hpp"

namespace ipu_elf {

// Every section reachable from the sections that define `root_symbols` as
// global or weak symbols. "duplicate symbol {name}" when a global name is
// defined twice anywhere, "missing retained symbol {name}" for the first root
// that no object defines.
[[nodiscard]] std::expected<std::set<SectionKey>, ElfError> reachable_sections(
    const PreparedObjects& objects, std::span<const std::string> root_symbols);

}  // namespace ipu_elf
