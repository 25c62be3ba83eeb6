/*
 * Turns an assembled object and the caller's input details into one indented JSON text ending in a
 * newline. Sections are written first, and their relocation counts are summed on the way to give
 * the total near the end. Symbols follow, naming their section by looking its index up in the same
 * object. Nothing is computed from the source itself: its path, hash and options are copied from
 * the input.
 */
#include "ipu_sdk/metadata.hpp"

#include <nlohmann/json.hpp>

namespace ipu_sdk {

std::string metadata_json(const AssembledObject& object, const MetadataInput& input) {
  using nlohmann::ordered_json;
  // The ordered variant writes keys in insertion order, so moving these assignments changes the
  // output.
  ordered_json doc;
  doc["format"] = "popc-metadata";
  doc["version"] = 1;
  doc["target"] = input.target;
  doc["source"] = input.source;
  doc["source_sha256"] = input.source_sha256;
  doc["options"] = input.options;
  ordered_json sections = ordered_json::array();
  std::size_t total = 0;
  for (const ObjectSection& s : object.sections) {
    std::string flags;
    if (s.alloc) flags += 'a';
    if (s.write) flags += 'w';
    if (s.exec) flags += 'x';
    sections.push_back({{"name", s.name},
                        {"type", s.nobits ? "nobits" : "progbits"},
                        {"flags", flags},
                        {"size", s.size},
                        {"alignment", s.alignment},
                        {"relocations", s.relocations.size()}});
    total += s.relocations.size();
  }
  doc["sections"] = std::move(sections);
  ordered_json symbols = ordered_json::array();
  for (const ObjectSymbol& s : object.symbols) {
    // Both arrays are indexed by the enum's numeric value, so their order must follow the
    // enumerators.
    static constexpr const char* bindings[] = {"local", "global", "weak"};
    static constexpr const char* types[] = {"notype", "function", "object"};
    ordered_json entry = {{"name", s.name},
                          {"binding", bindings[static_cast<int>(s.binding)]},
                          {"type", types[static_cast<int>(s.type)]}};
    // A symbol without a section gets JSON null.
    entry["section"] = s.section ? ordered_json(object.sections[*s.section].name) : ordered_json();
    entry["value"] = s.value;
    entry["size"] = s.size;
    symbols.push_back(std::move(entry));
  }
  doc["symbols"] = std::move(symbols);
  doc["relocation_count"] = total;
  // Sources are ours to name, but a path need not be UTF-8: replace what is
  // not rather than throw.
  return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace ipu_sdk
