#pragma once
// Overflow-checked arithmetic and narrowing. Address arithmetic on untrusted
// values goes through these so that a wrap is an error, never a wrong address.

#include <concepts>
#include <expected>
#include <optional>
#include <utility>

#include "support/error.hpp"

namespace support {

template <std::integral T>
[[nodiscard]] constexpr std::optional<T> checked_add(T a, T b) {
  T result{};
  if (__builtin_add_overflow(a, b, &result)) return std::nullopt;
  return result;
}

template <std::integral T>
[[nodiscard]] constexpr std::optional<T> checked_sub(T a, T b) {
  T result{};
  if (__builtin_sub_overflow(a, b, &result)) return std::nullopt;
  return result;
}

template <std::integral T>
[[nodiscard]] constexpr std::optional<T> checked_mul(T a, T b) {
  T result{};
  if (__builtin_mul_overflow(a, b, &result)) return std::nullopt;
  return result;
}

// Narrows (or re-signs) an integer; a value that does not fit is an error.
template <std::integral To, std::integral From>
[[nodiscard]] constexpr std::expected<To, ConversionError> narrow(From value) {
  if (!std::in_range<To>(value)) return std::unexpected(ConversionError{});
  return static_cast<To>(value);
}

}  // namespace support
