#pragma once
// The metadata document popc stores in its container and `pop-objdump
// metadata` prints: what was assembled, from what, and what it holds.

#include <string>
#include <vector>

#include "ipu_sdk/object.hpp"

namespace ipu_sdk {

struct MetadataInput {
  std::string target;
  std::string source;                // the source path as given on the command line
  std::string source_sha256;         // 64 lowercase hex digits
  std::vector<std::string> options;  // -O and -g options, in order
};

// A JSON object:
//   {"format": "popc-metadata", "version": 1, "target", "source",
//    "source_sha256", "options": [..],
//    "sections": [{"name", "type": "progbits"|"nobits", "flags": "awx" subset,
//                  "size", "alignment", "relocations": count}],
//    "symbols": [{"name", "binding": "local"|"global"|"weak",
//                 "type": "notype"|"function"|"object",
//                 "section": name or null, "value", "size"}],
//    "relocation_count": total}
// printed with two-space indentation and a final newline.
[[nodiscard]] std::string metadata_json(const AssembledObject& object, const MetadataInput& input);

}  // namespace ipu_sdk
