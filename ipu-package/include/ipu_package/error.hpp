#pragma once
// The package module's one error type; this host raises only `Invalid`
// (validation and image reconstruction). The variants the package's
// serialised form defines but this host never raises are kept so that every
// producer of packages, the readers and writers of that form elsewhere
// included, shares one error type.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "support/variant_error.hpp"

namespace ipu_package {

// An error of the serialised-message layer.
class CapnpError final : public support::Error {
 public:
  explicit CapnpError(std::string description) : description_(std::move(description)) {}
  [[nodiscard]] const std::string& description() const { return description_; }
  [[nodiscard]] std::string display() const override { return description_; }
  [[nodiscard]] std::string debug() const override;
  friend bool operator==(const CapnpError& a, const CapnpError& b) {
    return a.description_ == b.description_;
  }

 private:
  std::string description_;
};

// Text that is not valid UTF-8: the length of the valid prefix.
class Utf8Error final : public support::Error {
 public:
  explicit Utf8Error(std::size_t valid_up_to) : valid_up_to_(valid_up_to) {}
  [[nodiscard]] std::size_t valid_up_to() const { return valid_up_to_; }
  [[nodiscard]] std::string display() const override;
  [[nodiscard]] std::string debug() const override;
  friend bool operator==(const Utf8Error& a, const Utf8Error& b) {
    return a.valid_up_to_ == b.valid_up_to_;
  }

 private:
  std::size_t valid_up_to_;
};

// An enumerant value that the schema does not define.
class NotInSchema final : public support::Error {
 public:
  explicit NotInSchema(std::uint16_t value) : value_(value) {}
  [[nodiscard]] std::uint16_t value() const { return value_; }
  [[nodiscard]] std::string display() const override;
  [[nodiscard]] std::string debug() const override;
  friend bool operator==(const NotInSchema& a, const NotInSchema& b) {
    return a.value_ == b.value_;
  }

 private:
  std::uint16_t value_;
};

namespace package_variant {

// Variants in declared order; the payload alternative has the same index.
enum class Kind : std::uint8_t { Capnp, Io, Utf8, SchemaEnum, Invalid };
struct InvalidText {
  std::string text;
  friend bool operator==(const InvalidText&, const InvalidText&) = default;
};
using Variant = std::variant<CapnpError, support::IoError, Utf8Error, NotInSchema, InvalidText>;

}  // namespace package_variant

class PackageError final
    : public support::VariantError<package_variant::Variant, package_variant::Kind> {
 public:
  using Kind = package_variant::Kind;

  [[nodiscard]] static PackageError capnp(CapnpError error) {
    return PackageError(std::move(error));
  }
  [[nodiscard]] static PackageError io(support::IoError error) {
    return PackageError(std::move(error));
  }
  [[nodiscard]] static PackageError utf8(Utf8Error error) { return PackageError(std::move(error)); }
  [[nodiscard]] static PackageError schema_enum(NotInSchema error) {
    return PackageError(std::move(error));
  }
  [[nodiscard]] static PackageError invalid(std::string message) {
    return PackageError(package_variant::InvalidText{std::move(message)});
  }

  // The text of an `Invalid` error; empty for the other variants.
  [[nodiscard]] const std::string& invalid_message() const;

  // "invalid package: {}" and the other fixed templates.
  [[nodiscard]] std::string display() const override;
  // The variant name with its payload in parentheses: Invalid("...").
  [[nodiscard]] std::string debug() const override;

 private:
  template <typename Payload>
    requires support::is_variant_alternative_v<Payload, package_variant::Variant>
  explicit PackageError(Payload payload) : VariantError(std::move(payload)) {}
};

}  // namespace ipu_package
