// The object's symbol table, in the order the names first appeared. Local
// labels (".L") never become symbols, and an undefined name only when a
// relocation refers to it or it was declared; a label without a binding is
// local, an undefined name global. Symbol relocations were made with an
// index into the relocated symbols; they are pointed at their symbol once
// the table exists.

#include <algorithm>
#include <utility>

#include "emit.hpp"

namespace ipu_sdk::detail {

AssembledObject build_object(Assembly&& assembly) {
  AssembledObject object;
  object.source_name = std::string(assembly.file);
  object.sections = std::move(assembly.sections);
  std::vector<std::pair<std::size_t, std::pair<const std::string, SymbolState>*>> order;
  order.reserve(assembly.symbols.size());
  for (auto& entry : assembly.symbols) order.emplace_back(entry.second.order, &entry);
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [_, entry] : order) {
    const std::string& name = entry->first;
    SymbolState& state = entry->second;
    if (is_local_label(name)) continue;
    // Undefined names appear only when something refers to them or they
    // were declared global.
    if (!state.definition && !state.relocated && !state.binding) continue;
    ObjectSymbol symbol;
    symbol.name = name;
    symbol.binding =
        state.binding.value_or(state.definition ? SymbolBinding::Local : SymbolBinding::Global);
    symbol.type = state.type;
    symbol.size = state.size;
    if (state.definition) {
      symbol.section = state.definition->section;
      symbol.value = state.definition->offset;
    }
    state.object_index = object.symbols.size();
    object.symbols.push_back(std::move(symbol));
  }
  for (auto& section : object.sections) {
    for (auto& relocation : section.relocations) {
      if (relocation.target.kind != RelocationTarget::Kind::Symbol) continue;
      relocation.target.index = assembly.relocated_symbols[relocation.target.index]->object_index;
    }
  }
  return object;
}

}  // namespace ipu_sdk::detail
