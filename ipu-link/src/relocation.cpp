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
//
// What a target is (undefined, absolute, in which section, or an error)
// depends only on the object and is decided once per prepared object.
//
// A failure at a relocation names it: which object, section and offset, of
// which type and against which symbol. That text is made only when a link
// fails.

#include <elf.h>

#include <fmt/format.h>

#include "ipu_link/relocation.hpp"
#include "link_error.hpp"
#include "passes.hpp"
#include "support/checked.hpp"

namespace ipu_elf::detail {

std::string RelocationSite::debug() const { return fmt::format("RelocationSite(\"{}\")", text_); }

namespace {

// What a relocation is against, as linkers name it: the symbol's name, the
// section's for a section symbol, else its index.
[[nodiscard]] std::string symbol_label(const PreparedObject& object, std::uint32_t index) {
  const auto symbol = object.reader->symbol(index);
  if (symbol) {
    const Symbol& s = **symbol;
    if (s.name && !s.name->empty()) return *s.name;
    const auto section = symbol_section_index(s);
    if (s.type == STT_SECTION && section && *section < object.sections.size()) {
      return std::string(object.sections[*section].display_name);
    }
  }
  return fmt::format("symbol {}", index);
}

}  // namespace

ElfError at_relocation(const ElfError& error, const PreparedObject& object,
                       std::size_t section_index, const PreparedRelocation& relocation) {
  if (error.kind() != ElfError::Kind::Link) return error;
  std::string text = fmt::format("{}:({}+0x{:x}): relocation {}", object.name,
                                 object.sections[section_index].display_name, relocation.offset,
                                 relocation_type_name(relocation.type));
  if (relocation.symbol != 0) {
    text += fmt::format(" against `{}`", symbol_label(object, relocation.symbol));
  }
  return error.at(std::make_shared<const RelocationSite>(std::move(text)));
}

namespace {

[[nodiscard]] PreparedTarget failed(PreparedObject& object, ElfError error) {
  object.errors.push_back(std::move(error));
  return PreparedTarget{.kind = PreparedTarget::Kind::Failed, .error = object.errors.size() - 1};
}

[[nodiscard]] PreparedTarget classify_target(PreparedObject& object, const Relocation& relocation) {
  const RelocationTarget target = relocation_target(relocation);
  if (target.kind != RelocationTarget::Kind::Symbol) {
    return failed(object,
                  ElfError::link(fmt::format("unsupported relocation target {}", target.debug())));
  }
  const auto fetched = object.reader->symbol(target.symbol);
  if (!fetched) return failed(object, fetched.error());
  const Symbol& symbol = **fetched;
  if (is_undefined(symbol)) {
    if (!symbol.name) return failed(object, symbol.name.error());
    return PreparedTarget{.kind = PreparedTarget::Kind::Undefined, .name = &*symbol.name};
  }
  if (is_absolute(symbol)) {
    return PreparedTarget{.kind = PreparedTarget::Kind::Absolute, .value = symbol.value};
  }
  const auto section = symbol_section_index(symbol);
  if (!section) return PreparedTarget{.kind = PreparedTarget::Kind::NoSection};
  return PreparedTarget{.kind = PreparedTarget::Kind::InSection,
                        .value = symbol.value,
                        .section = *section};
}

// S of a relocation: the address of its target.
[[nodiscard]] std::expected<std::uint64_t, ElfError> target_address(
    const PreparedObject& object, std::size_t object_index, const PreparedTarget& target,
    std::uint32_t name_id, const PlacementIndex& placed, std::span<const ResolvedName> symbols) {
  switch (target.kind) {
    case PreparedTarget::Kind::Failed: return std::unexpected(object.errors[target.error]);
    case PreparedTarget::Kind::Undefined: {
      const ResolvedName& found = symbols[name_id];
      if (!found.present) return link_error(fmt::format("undefined symbol {}", *target.name));
      return found.value;
    }
    case PreparedTarget::Kind::Absolute: return target.value;
    case PreparedTarget::Kind::NoSection: return link_error("relocation symbol has no section");
    case PreparedTarget::Kind::InSection: {
      const PlacedSection* home = placed.find(object_index, target.section);
      if (home == nullptr) return link_error("symbol refers to discarded section");
      const auto address = support::checked_add(std::uint64_t{home->address}, target.value);
      if (!address) return link_error("relocation value overflow");
      return *address;
    }
  }
  return link_error("relocation symbol has no section");
}

}  // namespace

void prepare_relocations(PreparedObject& object, std::size_t section_index) {
  const std::span<const Relocation> relocations = object.reader->relocations(section_index);
  std::vector<PreparedRelocation> prepared;
  prepared.reserve(relocations.size());
  for (const Relocation& relocation : relocations) {
    prepared.push_back(PreparedRelocation{.offset = relocation.offset,
                                          .type = RelocationType{relocation.type},
                                          .addend = relocation.addend,
                                          .symbol = relocation.symbol,
                                          .target = classify_target(object, relocation)});
  }
  object.sections[section_index].relocations = std::move(prepared);
}

std::expected<std::uint64_t, ElfError> relocation_value(std::uint64_t s,
                                                        const PreparedRelocation& relocation) {
  const auto signed_s = support::narrow<std::int64_t>(s);
  if (!signed_s) return link_error("relocation value overflow");
  const auto value = support::checked_add(*signed_s, relocation.addend);
  if (!value) return link_error("relocation value overflow");
  if (*value < 0) return link_error("negative relocation value");
  return static_cast<std::uint64_t>(*value);
}

std::expected<void, ElfError> relocate(const PreparedState& state,
                                       std::span<const PlacedSection> sections,
                                       const PlacementIndex& placed,
                                       std::span<const ResolvedName> symbols,
                                       std::span<std::uint8_t> image, std::uint32_t image_base,
                                       RelocationRecord* record) {
  if (record != nullptr) {
    // Every relocation of a placed section keeps its field, and any of them
    // may be an external site: room for all of them is made once.
    std::size_t count = 0;
    for (const PlacedSection& section : sections) {
      count +=
          state.objects[section.object_index]->sections[section.section_index].relocations.size();
    }
    record->fields.reserve(record->fields.size() + count);
    record->sites.reserve(record->sites.size() + count);
  }
  for (const PlacedSection& section : sections) {
    const PreparedObject& object = *state.objects[section.object_index];
    const std::span<std::uint8_t> bytes = image.subspan(section.offset, section.size);
    const PreparedSection& prepared = object.sections[section.section_index];
    for (std::size_t r = 0; r < prepared.relocations.size(); ++r) {
      const PreparedRelocation& relocation = prepared.relocations[r];
      const std::uint32_t name_id = state.relocation_name_id(section.object_index, prepared, r);
      const auto failure = [&](const ElfError& error) {
        return std::unexpected(at_relocation(error, object, section.section_index, relocation));
      };
      auto s =
          target_address(object, section.object_index, relocation.target, name_id, placed, symbols);
      if (!s) return failure(s.error());

      const bool external = record != nullptr &&
                            relocation.target.kind == PreparedTarget::Kind::Undefined &&
                            record->external[name_id] != 0;
      std::uint64_t value = 0;
      if (!external) {
        auto checked = relocation_value(*s, relocation);
        if (!checked) return failure(checked.error());
        value = *checked;
      }

      const auto offset = support::narrow<std::size_t>(relocation.offset);
      if (!offset || !support::checked_add(section.offset, *offset)) {
        return failure(ElfError::link("relocation offset overflow"));
      }
      if (record != nullptr) {
        record->fields.push_back(RelocationRecord::Field{
            section.offset + *offset, relocation_field_width(relocation.type), external});
      }
      if (external) {
        record->sites.push_back(ExternalSite{.section_offset = section.offset,
                                             .section_size = section.size,
                                             .offset = *offset,
                                             .name_id = name_id,
                                             .object_index = section.object_index,
                                             .section_index = section.section_index,
                                             .relocation = r});
        continue;
      }
      auto applied = apply_relocation(
          bytes, ResolvedRelocation{.offset = *offset, .type = relocation.type, .value = value},
          image_base);
      if (!applied) return failure(applied.error());
    }
  }
  return {};
}

}  // namespace ipu_elf::detail
