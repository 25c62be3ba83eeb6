#include "ipu_codegen/error.hpp"

#include <fmt/format.h>

namespace ipu_codegen {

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

std::string CodegenError::display() const {
  if (const auto* e = get_if<Exchange>()) {
    return fmt::format("exchange encoding failed: {}", e->error.display());
  }
  return fmt::format("invalid tile program: {}", std::get<Invalid>(value_).message);
}

std::string CodegenError::debug() const {
  if (const auto* e = get_if<Exchange>()) return fmt::format("Exchange({})", e->error.debug());
  return fmt::format("Invalid({})", quoted(std::get<Invalid>(value_).message));
}

const support::Error* CodegenError::source() const {
  if (const auto* e = get_if<Exchange>()) return &e->error;
  return nullptr;
}

}  // namespace ipu_codegen
