/*
 * Renders a memory layout error in two forms, a sentence for messages and a structured dump with
 * quoted names. Both test for the same two alternatives and treat what remains as out of memory.
 */
#include <fmt/format.h>

#include "support/debug.hpp"

#include "ipu_codegen/memory.hpp"

namespace ipu_codegen::memory {

using support::debug_quoted;

std::string MemoryLayoutError::display() const {
  if (const auto* e = get_if<Invalid>()) {
    return fmt::format("invalid tile-memory request for {}", e->name);
  }
  if (const auto* e = get_if<Overlap>()) {
    return fmt::format("tile-memory region {} at 0x{:x}..0x{:x} overlaps another allocation",
                       e->name, e->start, e->end);
  }
  const auto& e = std::get<OutOfMemory>(value_);
  return fmt::format("no tile-memory range can satisfy {} ({} bytes)", e.name, e.bytes);
}

std::string MemoryLayoutError::debug() const {
  if (const auto* e = get_if<Invalid>()) return fmt::format("Invalid({})", debug_quoted(e->name));
  if (const auto* e = get_if<Overlap>()) {
    // Doubled braces are fmt's escape for literal ones. The bounds print in decimal here, so a
    // start of 0x100 shows as 256.
    return fmt::format("Overlap {{ name: {}, start: {}, end: {} }}", debug_quoted(e->name),
                       e->start, e->end);
  }
  const auto& e = std::get<OutOfMemory>(value_);
  return fmt::format("OutOfMemory {{ name: {}, bytes: {} }}", debug_quoted(e.name), e.bytes);
}

}  // namespace ipu_codegen::memory
