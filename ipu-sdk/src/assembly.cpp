// The sections and symbols as the first pass lays them out. A section is
// made on first use with the flags GNU as gives its name; its offset grows
// by four bytes an instruction or word, so every label's place is known
// without evaluating anything.

#include "assembly.hpp"

#include <cassert>

#include <fmt/format.h>

namespace ipu_sdk::detail {

namespace {

// No tile holds more than 1 MiB, so a section beyond 16 MiB is a mistake
// (".zero 0xffffffff"), refused before the second pass allocates it.
constexpr std::uint32_t section_limit = 16u << 20;

}  // namespace

void Assembly::error(std::uint32_t line, std::uint32_t column, std::string message) {
  // A refused source seldom has just one diagnostic: room for several at
  // once instead of a reallocation, and a move of every message, per doubling.
  if (diagnostics.empty()) diagnostics.reserve(16);
  diagnostics.push_back({std::string(file), line, column, std::move(message)});
}

std::size_t Assembly::section_named(std::string_view name) {
  if (const auto found = section_index.find(name); found != section_index.end()) {
    return found->second;
  }
  section_index.emplace(std::string(name), sections.size());
  ObjectSection section;
  section.name = std::string(name);
  // GNU as's defaults for the well-known section names.
  if (name == ".text" || name.starts_with(".text.")) {
    section.exec = true;
  } else if (name == ".data" || name.starts_with(".data.")) {
    section.write = true;
  } else if (name == ".bss" || name.starts_with(".bss.")) {
    section.write = true;
    section.nobits = true;
  } else if (name == ".rodata" || name.starts_with(".rodata.")) {
  } else {
    section.alloc = false;
  }
  sections.push_back(std::move(section));
  offsets.push_back(0);
  return sections.size() - 1;
}

std::size_t Assembly::current_section() {
  if (!current) current = section_named(".text");
  return *current;
}

Location Assembly::here() {
  const std::size_t s = current_section();
  return {s, offsets[s]};
}

bool Assembly::advance(std::uint64_t bytes, std::uint32_t line, std::uint32_t column) {
  const std::size_t s = current_section();
  if (bytes > section_limit - offsets[s]) {
    error(line, column, fmt::format("section {} grows beyond 16 MiB", sections[s].name));
    return false;
  }
  offsets[s] += static_cast<std::uint32_t>(bytes);
  return true;
}

SymbolState& Assembly::symbol(std::string_view name) {
  if (const auto found = symbols.find(name); found != symbols.end()) return found->second;
  SymbolState& state = symbols.emplace(std::string(name), SymbolState{}).first->second;
  state.order = symbols.size();
  return state;
}

SymbolState& Assembly::known_symbol(std::string_view name) {
  const auto found = symbols.find(name);
  assert(found != symbols.end() && "every name in an expression was made a symbol when parsed");
  return found->second;
}

}  // namespace ipu_sdk::detail
