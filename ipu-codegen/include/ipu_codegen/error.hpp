#pragma once
// CodegenError: every failure of tile code generation. Broken program rules
// and emission limits are Invalid with a fixed text; an operand that a
// supervisor instruction encoder refuses is Exchange, keeping the encoder's
// error as the cause so a report lists it.

#include <string>
#include <utility>
#include <variant>

#include "ipu_exchange/error.hpp"
#include "support/variant_error.hpp"

namespace ipu_codegen {

// The variants of CodegenError, each with its payload.
namespace codegen_variant {

struct Exchange {
  ipu_exchange::ExchangeError source;
  friend bool operator==(const Exchange&, const Exchange&) = default;
};
struct Invalid {
  std::string message;
  friend bool operator==(const Invalid&, const Invalid&) = default;
};
using Variant = std::variant<Exchange, Invalid>;

}  // namespace codegen_variant

class CodegenError final : public support::VariantError<codegen_variant::Variant> {
 public:
  using Exchange = codegen_variant::Exchange;
  using Invalid = codegen_variant::Invalid;
  using Variant = codegen_variant::Variant;

  // NOLINTNEXTLINE(google-explicit-constructor)
  CodegenError(Exchange value) : VariantError(std::move(value)) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  CodegenError(Invalid value) : VariantError(std::move(value)) {}
  // An encoder refusal converts implicitly, so `return std::unexpected(CodegenError(e))`
  // and plain propagation both read naturally.
  CodegenError(ipu_exchange::ExchangeError error)  // NOLINT(google-explicit-constructor)
      : VariantError(Exchange{std::move(error)}) {}

  [[nodiscard]] static CodegenError invalid(std::string message) {
    return CodegenError(Invalid{std::move(message)});
  }

  // "exchange encoding failed: {}" or "invalid tile program: {}".
  [[nodiscard]] std::string display() const override;
  // The variant name with its payload in parentheses.
  [[nodiscard]] std::string debug() const override;
};

}  // namespace ipu_codegen
