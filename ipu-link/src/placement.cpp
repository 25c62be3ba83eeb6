// Placement: a cursor walks the sorted regions once. Each section goes at the
// cursor (or the region start, if later) rounded up to its alignment; when it
// does not end inside the current region the cursor jumps to the next region
// and tries again, so free space left behind in an earlier region is never
// used. Image offsets follow the same order: a gap inside one region is part
// of the image, a jump to a later region is not.

#include "ipu_link/placement.hpp"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "link_error.hpp"
#include "support/checked.hpp"

namespace ipu_elf {

using detail::link_error;

// Gives sections an address in the executable regions and an offset in the image.
// `executable_regions` first yields a sorted, checked list, which `place_sections` then walks,
// rounding addresses with `align_address`; the linear search here finds a section in the finished
// layout and fails for one that was not placed. The walk keeps two positions, an address cursor
// and the image size, which advance together inside a region and part at a jump.
std::expected<PlacedSection, ElfError> placement(std::span<const PlacedSection> placements,
                                                 std::size_t object_index,
                                                 std::size_t section_index) {
  for (const PlacedSection& placed : placements) {
    if (placed.object_index == object_index && placed.section_index == section_index) {
      return placed;
    }
  }
  return link_error("symbol refers to discarded section");
}

// Adds `alignment - 1` and clears the low bits: 13 at alignment 8 becomes 20, then 16, while 16
// stays 16. The mask works for powers of two alone; the same test rejects 0, so callers must turn
// a 0 into 1 first.
std::expected<std::size_t, ElfError> align(std::size_t value, std::size_t alignment) {
  if (!std::has_single_bit(alignment)) return link_error("non-power-of-two section alignment");
  const auto bumped = support::checked_add(value, alignment - 1);
  if (!bumped) return link_error("alignment overflow");
  return *bumped & ~(alignment - 1);
}

// Rounds in `std::size_t` and then narrows. Where that type has 64 bits, 0xFFFFFFF9 at alignment
// 16 becomes 0x100000000, which is reported instead of wrapping to address 0.
std::expected<std::uint32_t, ElfError> align_address(std::uint32_t address, std::size_t alignment) {
  auto aligned = align(address, alignment);
  if (!aligned) return std::unexpected(std::move(aligned.error()));
  const auto narrowed = support::narrow<std::uint32_t>(*aligned);
  if (!narrowed) return link_error("aligned address overflow");
  return *narrowed;
}

// Without regions, one is made from `image_base` up to 0xFFFFFFFF. Region ends are exclusive, so
// an empty or reversed region is an error, and so is the default one when `image_base` is itself
// 0xFFFFFFFF.
std::expected<std::vector<Region>, ElfError> executable_regions(std::span<const Region> regions,
                                                                std::uint32_t image_base) {
  std::vector<Region> sorted;
  if (regions.empty()) {
    sorted.emplace_back(image_base, 0xFFFFFFFF);
  } else {
    sorted.assign(regions.begin(), regions.end());
  }
  std::sort(sorted.begin(), sorted.end());
  for (const Region& region : sorted) {
    if (region.first >= region.second) return link_error("invalid executable region");
  }
  return sorted;
}

// Writes the bounds in decimal, as in [(0, 64), (128, 256)].
std::string render_regions(std::span<const Region> regions) {
  std::string out = "[";
  for (std::size_t i = 0; i < regions.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("({}, {})", regions[i].first, regions[i].second);
  }
  out += "]";
  return out;
}

namespace {

// The total is the full size of the regions, not the space left, summed in 64 bits because several
// 32-bit sizes can exceed 32 bits. `placed` is the image size so far, alignment gaps included.
[[nodiscard]] std::unexpected<ElfError> exhausted(const PlacementCandidate& section,
                                                  std::size_t size, std::size_t alignment,
                                                  std::span<const Region> regions,
                                                  std::size_t placed) {
  std::uint64_t total = 0;
  for (const Region& region : regions) total += region.second - region.first;
  return link_error(fmt::format(
      "retained section {} ({} bytes, alignment {}) cannot fit executable regions {} ({} bytes "
      "total, {} image bytes already placed)",
      section.name, size, alignment, render_regions(regions), total, placed));
}

}  // namespace

// Expects `regions` as `executable_regions` returns them, and places the candidates in the order
// given.
std::expected<SectionLayout, ElfError> place_sections(
    std::span<const PlacementCandidate> candidates, std::span<const Region> regions) {
  SectionLayout layout;
  layout.sections.reserve(candidates.size());
  std::size_t region = 0;
  std::uint32_t cursor = regions.empty() ? 0 : regions.front().first;

  for (const PlacementCandidate& section : candidates) {
    const auto alignment =
        support::narrow<std::size_t>(section.alignment == 0 ? 1 : section.alignment);
    if (!alignment) return link_error("section alignment overflow");
    const auto size = support::narrow<std::size_t>(section.size);
    if (!size) return link_error("section size overflow");
    // True just for an empty region list, since the loop below returns as soon as the regions run
    // out. It keeps `regions[region]` in range.
    if (region >= regions.size()) {
      return exhausted(section, *size, *alignment, regions, layout.image_size);
    }

    // Remembered to tell, after the loop, whether the section stayed in its region and how many
    // bytes alignment skipped.
    const std::uint32_t start_cursor = cursor;
    const std::size_t start_region = region;
    std::uint32_t size32 = 0;
    while (true) {
      auto address = align_address(std::max(cursor, regions[region].first), *alignment);
      if (!address) return std::unexpected(std::move(address.error()));
      cursor = *address;
      const auto narrowed = support::narrow<std::uint32_t>(*size);
      if (!narrowed) return link_error("section size exceeds address space");
      size32 = *narrowed;
      const auto end = support::checked_add(cursor, size32);
      // Ending exactly at the region's end still fits. A sum that overflows 32 bits counts as not
      // fitting, so the next region is tried.
      if (end && *end <= regions[region].second) break;
      if (++region == regions.size()) {
        return exhausted(section, *size, *alignment, regions, layout.image_size);
      }
      cursor = regions[region].first;
    }

    // Inside one region the skipped bytes join the image: a cursor at 0x106 aligned to 0x108 grows
    // an image of 6 bytes to 8. After a jump the difference would span the space between regions,
    // so the section follows the previous one directly.
    if (region == start_region) {
      const auto grown =
          support::checked_add(layout.image_size, static_cast<std::size_t>(cursor - start_cursor));
      if (!grown) return link_error("image size overflow");
      layout.image_size = *grown;
    }
    // The image size is the section's offset at this point, so it must be recorded before the
    // section's own size is added.
    layout.sections.push_back(PlacedSection{section.object_index, section.section_index, cursor,
                                            layout.image_size, *size});
    const auto image_end = support::checked_add(layout.image_size, *size);
    if (!image_end) return link_error("image size overflow");
    layout.image_size = *image_end;
    // The cursor may now equal the region's end; a following section of nonzero size then moves on
    // to the next region.
    const auto next = support::checked_add(cursor, size32);
    if (!next) return link_error("image address overflow");
    cursor = *next;
  }
  return layout;
}

}  // namespace ipu_elf
