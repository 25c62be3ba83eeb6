// Evaluation resolves each term of an expression to its label's location,
// or leaves it a name when the label is not defined here. A location minus
// a location in the same section is a constant, so such pairs cancel into
// the constant; what remains must be at most one positive term, which the
// value then carries for a relocation.

#include "evaluate.hpp"

#include <limits>

#include <fmt/format.h>

#include "support/checked.hpp"

namespace ipu_sdk::detail {

namespace {

// One term of a longer expression after lookup. An empty `at` means the name has no definition
// here, and an empty name means the term is the current position.
struct Resolved {
  std::optional<Location> at;
  std::string_view name;
  bool negative;
  bool cancelled;
};

// The common case of one term, which nothing can cancel, without the
// general case's list.
std::optional<Value> evaluate_term(Assembly& assembly, const Expression& expression,
                                   std::uint32_t line) {
  const Term& term = expression.terms.front();
  // Starts as the current position, the meaning of a term without a name; a named term replaces
  // the location with its definition, which may be empty.
  Value value{expression.constant, std::nullopt, expression.dot};
  if (!term.name.empty()) {
    const SymbolState& state = assembly.known_symbol(term.name);
    // A local label is visible only in this assembly, so no linker could supply it later.
    if (!state.definition && is_local_label(term.name)) {
      assembly.error(line, term.column, fmt::format("undefined local label '{}'", term.name));
      return std::nullopt;
    }
    value.location = state.definition;
    value.symbol = term.name;
  }
  // Tested after the lookup, so an undefined local label is reported as such even when it is
  // subtracted.
  if (term.negative) {
    assembly.error(line, expression.column, "expression cannot be represented by a relocation");
    return std::nullopt;
  }
  return value;
}

}  // namespace

// Reduces an expression to a constant plus at most one symbol or location. It returns nothing only
// after reporting an error, so callers need not add their own.
std::optional<Value> evaluate(Assembly& assembly, const Expression& expression,
                              std::uint32_t line) {
  Value value{expression.constant, std::nullopt, std::nullopt};
  if (expression.terms.empty()) return value;
  if (expression.terms.size() == 1) return evaluate_term(assembly, expression, line);
  std::vector<Resolved> terms;
  terms.reserve(expression.terms.size());
  for (const Term& term : expression.terms) {
    if (term.name.empty()) {
      terms.push_back({expression.dot, {}, term.negative, false});
      continue;
    }
    const SymbolState& state = assembly.known_symbol(term.name);
    if (!state.definition && is_local_label(term.name)) {
      assembly.error(line, term.column, fmt::format("undefined local label '{}'", term.name));
      return std::nullopt;
    }
    terms.push_back({state.definition, term.name, term.negative, false});
  }
  // Pairs each positive location with the first unused negative one in the same section. With end
  // at 24 and start at 8, "end - start + 4" becomes 20 and no term is left. Undefined names have
  // no location and never pair.
  for (std::size_t a = 0; a < terms.size(); ++a) {
    if (!terms[a].at || terms[a].negative) continue;
    for (std::size_t b = 0; b < terms.size(); ++b) {
      if (!terms[b].at || !terms[b].negative || terms[b].at->section != terms[a].at->section) {
        continue;
      }
      // The offsets are widened to 64 bits first, so a difference such as 8 - 24 comes out as -16
      // instead of wrapping.
      const auto sum = support::checked_add(value.constant, std::int64_t{terms[a].at->offset} -
                                                                std::int64_t{terms[b].at->offset});
      if (!sum) {
        assembly.error(line, expression.column, "expression overflows");
        return std::nullopt;
      }
      value.constant = *sum;
      // Clearing both locations keeps a term from being used in a second pair; the flag marks them
      // for removal after the loops.
      terms[a].at.reset();
      terms[a].cancelled = true;
      terms[b].at.reset();
      terms[b].cancelled = true;
      break;
    }
  }
  std::erase_if(terms, [](const Resolved& r) { return r.cancelled; });
  if (terms.empty()) return value;
  // A relocation adds one address to a constant, so two addresses, or a subtracted one, cannot be
  // expressed.
  if (terms.size() > 1 || terms[0].negative) {
    assembly.error(line, expression.column, "expression cannot be represented by a relocation");
    return std::nullopt;
  }
  value.location = terms[0].at;
  if (!terms[0].name.empty()) value.symbol = terms[0].name;
  return value;
}

// Chooses what a relocation refers to and its addend. The value must carry a symbol or a location.
// For a label at offset 0x20 plus 4, a local label gives its section with addend 0x24, while a
// global one gives the symbol with addend 4.
std::optional<std::pair<RelocationTarget, std::int32_t>> relocation_for(Assembly& assembly,
                                                                        const Value& value,
                                                                        std::uint32_t line,
                                                                        std::uint32_t column) {
  std::int64_t addend = value.constant;
  RelocationTarget target;
  SymbolState* state = value.symbol ? &assembly.known_symbol(*value.symbol) : nullptr;
  // Global and weak symbols stay named even when defined here, because the linker may settle on
  // another definition. An unset binding counts as local.
  const bool global = state != nullptr && state->binding && *state->binding != SymbolBinding::Local;
  if (value.location && !global) {
    target = {RelocationTarget::Kind::Section, value.location->section};
    // A sum that overflows 64 bits is far outside 32 bits anyway.
    const auto sum = support::checked_add(addend, std::int64_t{value.location->offset});
    if (!sum) {
      assembly.error(line, column, "relocation addend does not fit 32 bits");
      return std::nullopt;
    }
    addend = *sum;
  } else {
    // The index is a position in relocated_symbols, where each use appends its own entry. The list
    // stores pointers, so the symbol states must not move while it is in use.
    target = {RelocationTarget::Kind::Symbol, assembly.relocated_symbols.size()};
    state->relocated = true;
    assembly.relocated_symbols.push_back(state);
  }
  // Applies to both branches, since the constant alone may already be too large for the 32-bit
  // addend field.
  if (addend < std::numeric_limits<std::int32_t>::min() ||
      addend > std::numeric_limits<std::int32_t>::max()) {
    assembly.error(line, column, "relocation addend does not fit 32 bits");
    return std::nullopt;
  }
  return std::pair{target, static_cast<std::int32_t>(addend)};
}

}  // namespace ipu_sdk::detail
