#pragma once
// The shared part of the module error types whose variants are the
// alternatives of one std::variant: the value itself, the kind test and the
// access to one variant's payload, equality (same variant, same payload) and
// the cause. A module's error derives from VariantError and adds only what is
// its own: the constructors of its variants, display() and debug().
//
// `Kind` is the module's enum of variants, declared in the order of the
// alternatives, so that kind() is the alternative's index; modules whose
// variants are distinct structs test them by type instead and leave it void.

#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

#include "support/error.hpp"

namespace support {

// Whether T is one of the alternatives of the std::variant V.
template <typename T, typename V>
inline constexpr bool is_variant_alternative_v = false;
template <typename T, typename... Alternatives>
inline constexpr bool is_variant_alternative_v<T, std::variant<Alternatives...>> =
    (std::is_same_v<T, Alternatives> || ...);

template <typename Value, typename Kind = void>
class VariantError : public Error {
 public:
  [[nodiscard]] const Value& value() const { return value_; }

  [[nodiscard]] Kind kind() const
    requires(!std::is_void_v<Kind>)
  {
    return static_cast<Kind>(value_.index());
  }
  // Whether this error is the variant whose payload type is V.
  template <typename V>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<V>(value_);
  }
  // The payload of variant V (by type, or by index where two variants share a
  // payload type); null for another variant.
  template <typename V>
  [[nodiscard]] const V* get_if() const {
    return std::get_if<V>(&value_);
  }
  template <std::size_t Index>
  [[nodiscard]] const auto* get_if() const {
    return std::get_if<Index>(&value_);
  }

  // A payload that is itself an error is the wrapped cause, and so is the
  // member `source` of a payload that adds words of its own to the error it
  // wraps (the step that failed, the file it was about); a variant that
  // carries only its own text has none.
  [[nodiscard]] const Error* source() const override {
    return std::visit(
        [](const auto& payload) -> const Error* {
          using Payload = std::remove_cvref_t<decltype(payload)>;
          if constexpr (std::is_base_of_v<Error, Payload>) {
            return &payload;
          } else if constexpr (requires { payload.source; }) {
            static_assert(std::is_base_of_v<Error, std::remove_cvref_t<decltype(payload.source)>>,
                          "a payload's member `source` is the error it wraps");
            return &payload.source;
          } else {
            return nullptr;
          }
        },
        value_);
  }

  // Same variant and same payload.
  friend bool operator==(const VariantError& a, const VariantError& b) {
    return a.value_ == b.value_;
  }

 protected:
  // Constrained, so that asking whether an error is constructible from
  // something else (std::expected does, for its converting constructors)
  // never recurses into this constructor.
  template <typename... Args>
    requires std::is_constructible_v<Value, Args&&...>
  explicit VariantError(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Value value_;
};

}  // namespace support
