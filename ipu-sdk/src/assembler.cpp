// The assembler works in two passes over the lexed statements (lexer.hpp).
// The first (parse.hpp) parses every statement, lays out each section and
// records label definitions and declarations. The second (emit.hpp)
// evaluates operands, now that every label is known, encodes words through
// the ipu_isa table and emits a relocation wherever a value depends on a
// symbol. Every error of every stage is kept, and all are reported together
// in line order.

#include "ipu_sdk/assembler.hpp"

#include <algorithm>
#include <tuple>

#include "assembly.hpp"
#include "emit.hpp"
#include "lexer.hpp"
#include "parse.hpp"

namespace ipu_sdk {

std::expected<AssembledObject, SdkError> assemble(std::string_view source,
                                                  std::string_view file_name) {
  detail::Assembly assembly(file_name);
  std::vector<detail::LexError> lex_errors;
  const detail::TokenizedSource tokens(source, lex_errors);
  for (auto& e : lex_errors) assembly.error(e.line, e.column, std::move(e.message));
  for (const detail::Statement& statement : tokens.statements()) {
    detail::parse_statement(assembly, statement);
  }
  detail::emit(assembly);
  if (!assembly.diagnostics.empty()) {
    // The passes report mostly in line order already; sorting only when
    // they did not saves moving every message.
    const auto in_place_order = [](const Diagnostic& a, const Diagnostic& b) {
      return std::tie(a.line, a.column) < std::tie(b.line, b.column);
    };
    auto& diagnostics = assembly.diagnostics;
    if (!std::is_sorted(diagnostics.begin(), diagnostics.end(), in_place_order)) {
      std::stable_sort(diagnostics.begin(), diagnostics.end(), in_place_order);
    }
    return std::unexpected(SdkError::assembly(std::move(assembly.diagnostics)));
  }
  return detail::build_object(std::move(assembly));
}

}  // namespace ipu_sdk
