/*
 * Looks up the address of a runtime symbol by name; a missing name becomes an invalid-program
 * error that quotes it.
 */
#include "ipu_codegen/symbols.hpp"

#include <fmt/format.h>

namespace ipu_codegen {

std::expected<std::uint32_t, CodegenError> symbol(const SymbolTable& symbols,
                                                  std::string_view name) {
  const auto found = symbols.find(name);
  if (found == symbols.end()) {
    return std::unexpected(CodegenError::invalid(fmt::format("missing runtime symbol {}", name)));
  }
  return found->second;
}

}  // namespace ipu_codegen
