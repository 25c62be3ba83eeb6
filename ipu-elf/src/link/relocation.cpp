// The relocation pass. Placed sections are visited in placement order, which
// is object order and then section-header order; relocations of sections that
// were not placed are ignored. A target symbol that the object leaves
// undefined is looked up by name in the linked table (externals included); a
// defined one resolves to its own section's placement, never to a same-named
// external.
//
// Each relocation is applied within its own section's bytes: an entry whose
// field reaches past the end of its section is rejected rather than allowed
// to overwrite whatever section was placed after it.

#include <fmt/format.h>

#include "ipu_elf/relocation.hpp"
#include "link_error.hpp"
#include "passes.hpp"
#include "support/checked.hpp"

namespace ipu_elf::detail {

namespace {

// S of a relocation: the address of its target.
[[nodiscard]] std::expected<std::uint64_t, ElfError> target_address(
    const ObjectReader& reader, std::size_t object_index, const Relocation& relocation,
    const PlacementIndex& placed, const SymbolTable& symbols) {
  const RelocationTarget target = relocation_target(relocation);
  if (target.kind != RelocationTarget::Kind::Symbol) {
    return link_error(fmt::format("unsupported relocation target {}", target.debug()));
  }
  const auto fetched = reader.symbol(target.symbol);
  if (!fetched) return std::unexpected(ElfError(fetched.error()));
  const Symbol& symbol = **fetched;

  if (is_undefined(symbol)) {
    if (!symbol.name) return std::unexpected(ElfError(symbol.name.error()));
    const auto found = symbols.find(*symbol.name);
    if (found == symbols.end()) {
      return link_error(fmt::format("undefined symbol {}", *symbol.name));
    }
    return found->second;
  }
  if (is_absolute(symbol)) return symbol.value;
  const auto section = symbol_section_index(symbol);
  if (!section) return link_error("relocation symbol has no section");
  const PlacedSection* home = placed.find(object_index, *section);
  if (home == nullptr) return link_error("symbol refers to discarded section");
  const auto address = support::checked_add(std::uint64_t{home->address}, symbol.value);
  if (!address) return link_error("relocation value overflow");
  return *address;
}

}  // namespace

std::expected<void, ElfError> relocate(const PreparedState& state,
                                       std::span<const PlacedSection> sections,
                                       const PlacementIndex& placed, const SymbolTable& symbols,
                                       std::span<std::uint8_t> image, std::uint32_t image_base) {
  for (const PlacedSection& section : sections) {
    const ObjectReader& reader = state.objects[section.object_index].reader;
    const std::span<std::uint8_t> bytes = image.subspan(section.offset, section.size);
    for (const Relocation& relocation : reader.relocations(section.section_index)) {
      const auto s = target_address(reader, section.object_index, relocation, placed, symbols);
      if (!s) return std::unexpected(s.error());

      const auto signed_s = support::narrow<std::int64_t>(*s);
      if (!signed_s) return link_error("relocation value overflow");
      const auto value = support::checked_add(*signed_s, relocation.addend);
      if (!value) return link_error("relocation value overflow");
      if (*value < 0) return link_error("negative relocation value");

      const auto offset = support::narrow<std::size_t>(relocation.offset);
      if (!offset || !support::checked_add(section.offset, *offset)) {
        return link_error("relocation offset overflow");
      }
      const auto applied = apply_relocation(bytes, *offset, relocation.type,
                                            static_cast<std::uint64_t>(*value), image_base);
      if (!applied) return std::unexpected(applied.error());
    }
  }
  return {};
}

}  // namespace ipu_elf::detail
