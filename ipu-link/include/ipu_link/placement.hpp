#pragma once
// Placement of retained sections into executable regions of tile memory.
// Sections are laid out one after another in link order; a section that does
// not fit the rest of the current region moves the cursor to the next region,
// and regions are never revisited. Alignment gaps inside a region occupy
// image bytes (zero-filled); a move to a later region adds none.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipu_elf/error.hpp"

namespace ipu_elf {

// A range of tile addresses [start, end).
using Region = std::pair<std::uint32_t, std::uint32_t>;

// One placed section, in placement order.
struct PlacedSection {
  std::size_t object_index = 0;
  std::size_t section_index = 0;  // ELF section-header index in that object
  std::uint32_t address = 0;      // tile address of the first byte
  std::size_t offset = 0;         // offset of the first byte in the image
  std::size_t size = 0;

  friend bool operator==(const PlacedSection&, const PlacedSection&) = default;
};

// A section that placement must lay out: already known to be reachable,
// placeable and not empty.
struct PlacementCandidate {
  std::size_t object_index = 0;
  std::size_t section_index = 0;
  std::string_view name;  // "?" when the section's name cannot be read
  std::uint64_t size = 0;
  std::uint64_t alignment = 0;  // sh_addralign; 0 means 1
};

struct SectionLayout {
  std::vector<PlacedSection> sections;  // in placement order
  std::size_t image_size = 0;
};

// The first placed section with these indices; "symbol refers to discarded
// section" when the section was not placed.
[[nodiscard]] std::expected<PlacedSection, ElfError> placement(
    std::span<const PlacedSection> placements, std::size_t object_index, std::size_t section_index);

// `value` rounded up to a multiple of `alignment`, a power of two.
[[nodiscard]] std::expected<std::size_t, ElfError> align(std::size_t value, std::size_t alignment);

// `align` of a tile address; the result must still be a 32-bit address.
[[nodiscard]] std::expected<std::uint32_t, ElfError> align_address(std::uint32_t address,
                                                                   std::size_t alignment);

// The regions a link places into, sorted by start then end: the caller's, or
// [image_base, 0xFFFFFFFF) when it gave none. "invalid executable region" for
// an empty or inverted range.
[[nodiscard]] std::expected<std::vector<Region>, ElfError> executable_regions(
    std::span<const Region> regions, std::uint32_t image_base);

// Lays the candidates out, in order, over sorted non-empty `regions`.
[[nodiscard]] std::expected<SectionLayout, ElfError> place_sections(
    std::span<const PlacementCandidate> candidates, std::span<const Region> regions);

// "[(311320, 327680), (376832, 524288)]": the rendering of a region list in
// log events and messages.
[[nodiscard]] std::string render_regions(std::span<const Region> regions);

}  // namespace ipu_elf
