// The link driver: reachability, placement, image, symbols, relocations,
// entry and segments, in that order, the first failure ending the link. Both
// entry points run the same passes over prepared objects; the one over bytes
// prepares them first, so its results are those of a prepared link.

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "ipu_link/link.hpp"
#include "link_error.hpp"
#include "passes.hpp"
#include "support/escape.hpp"
#include "support/log.hpp"

namespace ipu_elf {

namespace detail {

// Turns prepared objects and link options into a linked image: retained sections are placed,
// copied into one zeroed buffer and relocated there, then entry, segments and symbols are filled
// in. Both `link` overloads emit the start event and hand over to `link_passes`, which emits the
// later events itself when told to log. Passes feed on the results of earlier ones, so their order
// fixes both the data flow and which of several failures is reported. The prepared state is only
// read, so one set of objects can serve several links.
void log_start(std::size_t objects, const LinkOptions& options) {
  if (!support::log::enabled(support::log::Level::Debug)) return;
  support::log::debug("linking tile image",
                      {{"objects", objects},
                       {"relocation_base", fmt::format("0x{:x}", options.image_base)},
                       {"regions", render_regions(options.regions)},
                       {"entry", options.entry_symbol}});
}

// {"name": value, ...}, names quoted and escaped, values in decimal.
std::string render_symbols(const SymbolTable& symbols) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : symbols) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{}: {}", support::quoted(name, support::Escaping::quotes), value);
  }
  out += "}";
  return out;
}

}  // namespace detail

namespace {

// Joins neighbouring sections into one segment while nothing separates them. Two 8-byte sections
// at addresses 0x100 and 0x108 with offsets 0 and 8 give one segment of 16 bytes; a third at 0x120
// starts a new one. The input must be in placement order, since a section is compared with the
// last segment alone.
std::vector<LinkedSegment> segments_of(std::span<const PlacedSection> sections) {
  std::vector<LinkedSegment> segments;
  segments.reserve(sections.size());
  for (const PlacedSection& section : sections) {
    // Sections in placement order cannot wrap: each ends inside its region.
    if (!segments.empty()) {
      LinkedSegment& last = segments.back();
      // After a jump to a later region the offset runs on while the address does not, so comparing
      // offsets alone would join memory that lies apart.
      if (std::uint64_t{last.address} + last.size == section.address &&
          last.offset + last.size == section.offset) {
        last.size += section.size;
        continue;
      }
    }
    segments.push_back(LinkedSegment{section.address, section.offset, section.size});
  }
  return segments;
}

}  // namespace

namespace detail {

std::expected<LinkedImage, ElfError> link_passes(const PreparedState& state,
                                                 const LinkOptions& options,
                                                 const Externals& externals, bool log,
                                                 LinkRecord* record, LinkedSymbols symbols) {
  const bool debug = log && support::log::enabled(support::log::Level::Debug);
  // Pointers into `options` spare copying the names. The entry symbol is a root too, so its
  // section is kept even when no retained symbol leads there.
  std::vector<const std::string*> roots;
  roots.reserve(1 + options.retained_symbols.size());
  roots.push_back(&options.entry_symbol);
  for (const std::string& retained : options.retained_symbols) roots.push_back(&retained);
  auto reached = reachable_flags(state, roots);
  if (!reached) return std::unexpected(std::move(reached.error()));
  // The count covers reached sections, including those that are not placed later. It needs a walk
  // over the flags, so it is made just for a debug event or a record.
  if (debug || record != nullptr) {
    const auto count = static_cast<std::size_t>(std::count(reached->begin(), reached->end(), 1));
    if (record != nullptr) record->reached_sections = count;
    if (debug) support::log::debug("retained reachable sections", {{"sections", count}});
  }

  // Checked after reachability, so a reachability failure is reported ahead of an invalid region.
  auto regions = executable_regions(options.regions, options.image_base);
  if (!regions) return std::unexpected(std::move(regions.error()));

  // Gathered by object, then by section within it. `place_sections` keeps this order, so the order
  // of the input objects decides the addresses.
  std::vector<PlacementCandidate> candidates;
  candidates.reserve(state.section_count);
  for (std::size_t o = 0; o < state.objects.size(); ++o) {
    const auto& sections = state.objects[o]->sections;
    for (std::size_t s = 0; s < sections.size(); ++s) {
      // The flags form one flat array across objects: with 5 sections in object 0,
      // `section_base[1]` is 5 and section 2 of object 1 has flag 7. A reached section that is no
      // candidate, such as one of size 0, gets no address.
      if ((*reached)[state.section_base[o] + s] == 0 || !sections[s].candidate) continue;
      candidates.push_back(PlacementCandidate{
          o, s, sections[s].display_name, sections[s].header->size, sections[s].header->alignment});
    }
  }
  auto layout = place_sections(candidates, *regions);
  if (!layout) return std::unexpected(std::move(layout.error()));

  LinkedImage image;
  image.base = options.image_base;
  // The zeros stand for alignment gaps and for uninitialised sections, which occupy image bytes
  // but are skipped by the copy loop.
  image.bytes.assign(layout->image_size, 0);
  for (const PlacedSection& placed : layout->sections) {
    const PreparedSection& section =
        state.objects[placed.object_index]->sections[placed.section_index];
    if (section.uninitialised) continue;
    // A reader error stored by preparation surfaces here, once the section is really placed. It is
    // copied, not moved, because the state is const and a later link may meet it again.
    if (!section.contents) return std::unexpected(section.contents.error());
    // The slot was sized from the section header, so longer contents would run into the next
    // section or past the buffer.
    if (section.contents->size() != placed.size) return link_error("section data size mismatch");
    std::copy(section.contents->begin(), section.contents->end(),
              image.bytes.begin() + static_cast<std::ptrdiff_t>(placed.offset));
  }

  // The index keeps a span over `layout->sections`, so that vector must stay unchanged while the
  // index is in use.
  const PlacementIndex index(state, layout->sections);
  auto resolved = resolve_names(state, index, externals);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // The table itself is built once the link has succeeded and only when the
  // caller keeps it, unless the debug event wants it now: a failing link
  // never needs it.
  SymbolTable table;
  if (debug) {
    table = symbol_table(state, *resolved, externals);
    support::log::debug("resolved linked symbols", {{"symbols", render_symbols(table)}});
  }

  // Must follow the copy loop, which would otherwise overwrite the patched fields.
  auto relocated = relocate(state, layout->sections, index, *resolved, image.bytes,
                            options.image_base, record != nullptr ? &record->relocations : nullptr);
  if (!relocated) return std::unexpected(std::move(relocated.error()));

  const auto entry = linked_value(state, *resolved, externals, options.entry_symbol);
  if (!entry) return link_error(fmt::format("missing entry symbol {}", options.entry_symbol));
  image.entry = *entry;
  image.segments = segments_of(layout->sections);
  // Reads the table's size, so it has to come before the table is moved into the image.
  if (debug) log_linked(image, table.size());
  if (symbols == LinkedSymbols::Kept) {
    image.symbols = debug ? std::move(table) : symbol_table(state, *resolved, externals);
  }
  return image;
}

void log_linked(const LinkedImage& image, std::size_t symbols) {
  support::log::debug("tile image linked", {{"bytes", image.bytes.size()},
                                            {"symbols", symbols},
                                            {"entry", fmt::format("0x{:x}", image.entry)}});
}

}  // namespace detail

// Logs before preparing, so the start event appears even when an object fails to parse. The
// prepared set lives for this call alone; the overload below lets a caller parse once and link
// repeatedly.
std::expected<LinkedImage, ElfError> link(std::span<const std::vector<std::uint8_t>> objects,
                                          const LinkOptions& options) {
  detail::log_start(objects.size(), options);
  auto prepared = PreparedObjects::prepare(objects);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return detail::link_passes(prepared->state(), options, options.externals, true, nullptr,
                             LinkedSymbols::Kept);
}

std::expected<LinkedImage, ElfError> link(const PreparedObjects& objects,
                                          const LinkOptions& options) {
  detail::log_start(objects.size(), options);
  return detail::link_passes(objects.state(), options, options.externals, true, nullptr,
                             LinkedSymbols::Kept);
}

}  // namespace ipu_elf
