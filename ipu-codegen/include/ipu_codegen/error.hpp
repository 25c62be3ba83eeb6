#pragma once
// CodegenError: every failure of tile code generation. Broken program rules
// and emission limits are Invalid with a fixed text; an operand that a
// supervisor instruction encoder refuses is Exchange, keeping the encoder's
// error as the cause so a report lists it.

#include <string>
#include <utility>
#include <variant>

#include "ipu_exchange/error.hpp"
#include "support/error.hpp"

namespace ipu_codegen {

class CodegenError final : public support::Error {
 public:
  struct Exchange {
    ipu_exchange::ExchangeError error;
    friend bool operator==(const Exchange&, const Exchange&) = default;
  };
  struct Invalid {
    std::string message;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };
  using Variant = std::variant<Exchange, Invalid>;

  CodegenError(Exchange value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  CodegenError(Invalid value) : value_(std::move(value)) {}   // NOLINT(google-explicit-constructor)
  // An encoder refusal converts implicitly, so `return std::unexpected(CodegenError(e))`
  // and plain propagation both read naturally.
  CodegenError(ipu_exchange::ExchangeError error)  // NOLINT(google-explicit-constructor)
      : value_(Exchange{std::move(error)}) {}

  [[nodiscard]] static CodegenError invalid(std::string message) {
    return CodegenError(Invalid{std::move(message)});
  }

  [[nodiscard]] const Variant& value() const { return value_; }
  template <typename V>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<V>(value_);
  }
  template <typename V>
  [[nodiscard]] const V* get_if() const {
    return std::get_if<V>(&value_);
  }

  // "exchange encoding failed: {}" or "invalid tile program: {}".
  [[nodiscard]] std::string display() const override;
  // The variant name with its payload in parentheses.
  [[nodiscard]] std::string debug() const override;
  // The ExchangeError of an Exchange; null for Invalid.
  [[nodiscard]] const support::Error* source() const override;

  friend bool operator==(const CodegenError& a, const CodegenError& b) {
    return a.value_ == b.value_;
  }

 private:
  Variant value_;
};

}  // namespace ipu_codegen
