#include <fmt/format.h>

#include "ipu_codegen/memory.hpp"

namespace ipu_codegen::memory {

namespace {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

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
  if (const auto* e = get_if<Invalid>()) return fmt::format("Invalid({})", quoted(e->name));
  if (const auto* e = get_if<Overlap>()) {
    return fmt::format("Overlap {{ name: {}, start: {}, end: {} }}", quoted(e->name), e->start,
                       e->end);
  }
  const auto& e = std::get<OutOfMemory>(value_);
  return fmt::format("OutOfMemory {{ name: {}, bytes: {} }}", quoted(e.name), e.bytes);
}

}  // namespace ipu_codegen::memory
