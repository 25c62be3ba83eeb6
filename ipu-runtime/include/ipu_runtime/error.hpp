#pragma once
// RuntimeError, the one error type of the runtime facade: every driver error
// wrapped once, so the command sees "driver error: " before the driver's own
// text and the driver error as the cause.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "ipu_driver/error.hpp"
#include "support/variant_error.hpp"

namespace ipu_runtime {

namespace runtime_variant {

enum class Kind : std::uint8_t { Driver };
using Variant = std::variant<ipu_driver::DriverError>;

}  // namespace runtime_variant

class RuntimeError final
    : public support::VariantError<runtime_variant::Variant, runtime_variant::Kind> {
 public:
  using Kind = runtime_variant::Kind;

  // "driver error: {driver error}"; the driver error is its source.
  RuntimeError(ipu_driver::DriverError error)  // NOLINT(google-explicit-constructor)
      : VariantError(std::move(error)) {}

  [[nodiscard]] const ipu_driver::DriverError& driver() const {
    return std::get<ipu_driver::DriverError>(value_);
  }

  [[nodiscard]] std::string display() const override;
  // Driver(...) around the driver error's debug form.
  [[nodiscard]] std::string debug() const override;
};

}  // namespace ipu_runtime
