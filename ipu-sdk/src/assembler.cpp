// The assembler works in two passes over the lexed statements (lexer.hpp).
// The first (parse.hpp) parses every statement, lays out each section and
// records label definitions and declarations. The second (emit.hpp)
// evaluates operands, now that every label is known, encodes words through
// the ipu_isa table and emits a relocation wherever a value depends on a
// symbol. Every error of every stage is kept, and all are reported together
// in line order.

#include "ipu_sdk/assembler.hpp"

#include <algorithm>
#include <compare>
#include <cstdint>
#include <tuple>
#include <vector>

#include "assembly.hpp"
#include "emit.hpp"
#include "lexer.hpp"
#include "parse.hpp"

namespace ipu_sdk {

namespace {

// The diagnostics ordered by place, those at one place in the order they
// were reported. The passes report mostly in line order already, so nothing
// moves unless they did not; when they did not, the places are sorted (with
// the report order breaking ties, which makes the order stable) and every
// diagnostic moves once, instead of a stable sort moving each several times
// through a buffer of its own.
std::vector<Diagnostic> in_line_order(std::vector<Diagnostic> diagnostics) {
  const auto in_place_order = [](const Diagnostic& a, const Diagnostic& b) {
    return std::tie(a.line, a.column) < std::tie(b.line, b.column);
  };
  if (std::is_sorted(diagnostics.begin(), diagnostics.end(), in_place_order)) return diagnostics;
  struct Place {
    std::uint32_t line;
    std::uint32_t column;
    std::size_t reported;
    auto operator<=>(const Place&) const = default;
  };
  std::vector<Place> places;
  places.reserve(diagnostics.size());
  for (std::size_t i = 0; i < diagnostics.size(); ++i) {
    places.push_back({diagnostics[i].line, diagnostics[i].column, i});
  }
  std::sort(places.begin(), places.end());
  std::vector<Diagnostic> ordered;
  ordered.reserve(diagnostics.size());
  for (const Place& place : places) ordered.push_back(std::move(diagnostics[place.reported]));
  return ordered;
}

}  // namespace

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
    return std::unexpected(SdkError::assembly(in_line_order(std::move(assembly.diagnostics))));
  }
  return detail::build_object(std::move(assembly));
}

}  // namespace ipu_sdk
