/*
 * Turns a CodegenError into user text, debug text and an optional cause. Each function checks for
 * Exchange first and delegates to the wrapped encoding error; otherwise the text comes from the
 * Invalid message.
 */
#include "ipu_codegen/error.hpp"

#include <fmt/format.h>

#include "support/debug.hpp"

namespace ipu_codegen {

using support::debug_quoted;

std::string CodegenError::display() const {
  if (const auto* e = get_if<Exchange>()) {
    return fmt::format("exchange encoding failed: {}", e->error.display());
  }
  return fmt::format("invalid tile program: {}", std::get<Invalid>(value_).message);
}

std::string CodegenError::debug() const {
  if (const auto* e = get_if<Exchange>()) return fmt::format("Exchange({})", e->error.debug());
  return fmt::format("Invalid({})", debug_quoted(std::get<Invalid>(value_).message));
}

// The pointer refers into this object, so it must not outlive it; Invalid has no cause and gives
// null.
const support::Error* CodegenError::source() const {
  if (const auto* e = get_if<Exchange>()) return &e->error;
  return nullptr;
}

}  // namespace ipu_codegen
