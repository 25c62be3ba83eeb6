#pragma once
// OptionError: why the command line was refused. Its display is one line,
// which the command prints after "Error: " and before the options' usage
// line.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "support/variant_error.hpp"

namespace breakcheck {

// The variants of OptionError, each with its payload.
namespace option_variant {

// Variants in declared order; the payload alternative has the same index.
enum class Kind : std::uint8_t {
  Unknown,
  TakesNoValue,
  NeedsValue,
  BadValue,
  EmptyValue,
  Conflict,
  Requires
};
struct Unknown {
  std::string name;
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
struct TakesNoValue {
  std::string name;
  friend bool operator==(const TakesNoValue&, const TakesNoValue&) = default;
};
struct NeedsValue {
  std::string name;
  std::string value;  // what the value is ("PATH")
  friend bool operator==(const NeedsValue&, const NeedsValue&) = default;
};
struct BadValue {
  std::string name;
  std::string wanted;  // what the option takes ("first or all")
  std::string value;   // what it was given
  friend bool operator==(const BadValue&, const BadValue&) = default;
};
struct EmptyValue {
  std::string name;
  friend bool operator==(const EmptyValue&, const EmptyValue&) = default;
};
// Two options that cannot be given together.
struct Conflict {
  std::string first;
  std::string second;
  friend bool operator==(const Conflict&, const Conflict&) = default;
};
// An option that only works with another one.
struct Requires {
  std::string name;
  std::string needed;  // the other option, with its value ("--tiles all")
  friend bool operator==(const Requires&, const Requires&) = default;
};
using Variant =
    std::variant<Unknown, TakesNoValue, NeedsValue, BadValue, EmptyValue, Conflict, Requires>;

}  // namespace option_variant

class OptionError final
    : public support::VariantError<option_variant::Variant, option_variant::Kind> {
 public:
  using Kind = option_variant::Kind;

  // "unknown option '{name}'"
  [[nodiscard]] static OptionError unknown(std::string name) {
    return OptionError(option_variant::Unknown{std::move(name)});
  }
  // "option {name} takes no value"
  [[nodiscard]] static OptionError takes_no_value(std::string name) {
    return OptionError(option_variant::TakesNoValue{std::move(name)});
  }
  // "option {name} needs a value: {name} {value}"
  [[nodiscard]] static OptionError needs_value(std::string name, std::string value) {
    return OptionError(option_variant::NeedsValue{std::move(name), std::move(value)});
  }
  // "{name} wants {wanted}, not '{value}'"
  [[nodiscard]] static OptionError bad_value(std::string name, std::string wanted,
                                             std::string value) {
    return OptionError(
        option_variant::BadValue{std::move(name), std::move(wanted), std::move(value)});
  }
  // "{name} wants a non-empty value"
  [[nodiscard]] static OptionError empty_value(std::string name) {
    return OptionError(option_variant::EmptyValue{std::move(name)});
  }
  // "{first} and {second} cannot be combined"
  [[nodiscard]] static OptionError conflict(std::string first, std::string second) {
    return OptionError(option_variant::Conflict{std::move(first), std::move(second)});
  }
  // "{name} needs {needed}"
  [[nodiscard]] static OptionError requires_option(std::string name, std::string needed) {
    return OptionError(option_variant::Requires{std::move(name), std::move(needed)});
  }

  [[nodiscard]] std::string display() const override;
  // The variant name with the display text in parentheses:
  // Unknown("unknown option '--frobnicate'").
  [[nodiscard]] std::string debug() const override;

 private:
  template <typename Payload>
    requires support::is_variant_alternative_v<Payload, option_variant::Variant>
  explicit OptionError(Payload payload) : VariantError(std::move(payload)) {}
};

}  // namespace breakcheck
