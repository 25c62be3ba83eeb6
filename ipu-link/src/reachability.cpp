// Reachability. Vertices are sections and edges are relocations: a relocation
// against a symbol with a section leads to that section of the same object
// (local references never leave their object); one against an undefined,
// absolute or common symbol leads, by name, to the section that defines it
// globally in any object. The walk starts at the roots' defining sections and
// visits each section once, so cycles end.

#include "ipu_link/reachability.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "link_error.hpp"
#include "prepared.hpp"

namespace ipu_elf::detail {

const SectionKey* DefinitionMap::find(std::string_view name) const {
  const auto found =
      std::lower_bound(entries_.begin(), entries_.end(), name,
                       [](const auto& entry, std::string_view key) { return entry.first < key; });
  return found != entries_.end() && found->first == name ? &found->second : nullptr;
}

std::expected<DefinitionMap, ElfError> build_definitions(
    std::span<const std::shared_ptr<const PreparedObject>> objects) {
  // Definitions in object and symbol order, then sorted by name with that
  // order kept among equal names.
  std::vector<std::pair<std::string_view, SectionKey>> definitions;
  std::size_t symbols = 0;
  for (const auto& object : objects) symbols += object->reader->symbols().size();
  definitions.reserve(symbols);
  for (std::size_t o = 0; o < objects.size(); ++o) {
    for (const Symbol& symbol : objects[o]->reader->symbols()) {
      if (!is_definition(symbol) || !is_global(symbol) || !symbol.name) continue;
      const auto section = symbol_section_index(symbol);
      if (!section) continue;
      definitions.emplace_back(*symbol.name, SectionKey{o, *section});
    }
  }
  std::vector<std::size_t> order(definitions.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return definitions[a].first < definitions[b].first;
  });
  // Weak definitions are not special: two definitions of one name are a
  // duplicate, whatever their bindings. The one reported is the first
  // definition, in object and symbol order, whose name came before it.
  std::size_t duplicate = definitions.size();
  std::vector<std::pair<std::string_view, SectionKey>> sorted;
  sorted.reserve(definitions.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k != 0 && definitions[order[k]].first == definitions[order[k - 1]].first) {
      duplicate = std::min(duplicate, order[k]);
      continue;
    }
    sorted.push_back(definitions[order[k]]);
  }
  if (duplicate != definitions.size()) {
    return link_error(fmt::format("duplicate symbol {}", definitions[duplicate].first));
  }
  return DefinitionMap(std::move(sorted));
}

std::expected<void, ElfError> section_edges(const ObjectReader& reader, SectionKey section,
                                            const DefinitionMap& definitions,
                                            std::vector<SectionKey>& edges) {
  const std::span<const Relocation> relocations = reader.relocations(section.section_index);
  for (const Relocation& relocation : relocations) {
    const RelocationTarget target = relocation_target(relocation);
    if (target.kind == RelocationTarget::Kind::Absolute) continue;
    auto symbol = reader.symbol(target.symbol);
    if (!symbol) return std::unexpected(std::move(symbol.error()));
    if (const auto defined_in = symbol_section_index(**symbol)) {
      edges.push_back(SectionKey{section.object_index, *defined_in});
      continue;
    }
    const auto& name = (*symbol)->name;
    if (!name) return std::unexpected(name.error());
    // A name nobody defines is left to the link, which resolves it from the
    // externals or reports it as undefined.
    if (const SectionKey* found = definitions.find(*name)) edges.push_back(*found);
  }
  return {};
}

std::expected<ReachableFlags, ElfError> reachable_flags(
    const PreparedState& state, std::span<const std::string* const> root_symbols) {
  if (!state.definitions) return std::unexpected(state.definitions.error());
  const DefinitionMap& definitions = *state.definitions;

  std::vector<SectionKey> stack;
  // Each section is expanded once, so the stack never holds more than the
  // roots and every edge.
  stack.reserve(root_symbols.size() + state.edges.size());
  for (const std::string* root : root_symbols) {
    const SectionKey* found = definitions.find(*root);
    if (found == nullptr) return link_error(fmt::format("missing retained symbol {}", *root));
    stack.push_back(*found);
  }

  ReachableFlags reached(state.section_count, 0);
  while (!stack.empty()) {
    const SectionKey key = stack.back();
    stack.pop_back();
    const PreparedObject& object = *state.objects[key.object_index];
    // A symbol may name a section the object does not have; the reader says so.
    if (auto section = object.reader->section(key.section_index); !section) {
      return std::unexpected(std::move(section.error()));
    }
    const std::size_t number = state.section_base[key.object_index] + key.section_index;
    char& flag = reached[number];
    if (flag != 0) continue;
    flag = 1;
    if (!state.edge_errors.empty()) {
      if (const ElfError* error = state.edge_error(number)) return std::unexpected(*error);
    }
    // Pushed in relocation order and popped last first, like every walk of
    // this linker, so the first error met is always the same one.
    const auto edges = state.edges.begin();
    stack.insert(stack.end(), edges + static_cast<std::ptrdiff_t>(state.edge_start[number]),
                 edges + static_cast<std::ptrdiff_t>(state.edge_start[number + 1]));
  }
  return reached;
}

}  // namespace ipu_elf::detail

namespace ipu_elf {

std::expected<std::set<SectionKey>, ElfError> reachable_sections(
    const PreparedObjects& objects, std::span<const std::string> root_symbols) {
  std::vector<const std::string*> roots;
  roots.reserve(root_symbols.size());
  for (const std::string& root : root_symbols) roots.push_back(&root);
  auto flags = detail::reachable_flags(objects.state(), roots);
  if (!flags) return std::unexpected(std::move(flags.error()));
  std::set<SectionKey> reached;
  const std::vector<std::size_t>& base = objects.state().section_base;
  for (std::size_t o = 0; o + 1 < base.size(); ++o) {
    for (std::size_t s = 0; s < base[o + 1] - base[o]; ++s) {
      if ((*flags)[base[o] + s] != 0) reached.insert(SectionKey{o, s});
    }
  }
  return reached;
}

}  // namespace ipu_elf
