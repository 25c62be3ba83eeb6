/*
 * Turns a CodegenError into report text or debug text, testing for Exchange first and taking
 * whatever remains as Invalid.
 */
#include "ipu_codegen/error.hpp"

#include <fmt/format.h>

#include "support/debug.hpp"

namespace ipu_codegen {

using support::debug_quoted;

std::string CodegenError::display() const {
  if (const auto* e = get_if<Exchange>()) {
    return fmt::format("exchange encoding failed: {}", e->source.display());
  }
  // With a third variant, std::get would throw here, so a new one needs its own branch in both
  // methods.
  return fmt::format("invalid tile program: {}", std::get<Invalid>(value_).message);
}

std::string CodegenError::debug() const {
  if (const auto* e = get_if<Exchange>()) return fmt::format("Exchange({})", e->source.debug());
  // The message is bare text and is quoted here, whereas an Exchange payload supplies its own
  // debug form.
  return fmt::format("Invalid({})", debug_quoted(std::get<Invalid>(value_).message));
}

}  // namespace ipu_codegen
