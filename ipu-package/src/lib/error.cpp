/*
 * Builds the text of package errors in two forms: display() gives readable wording, while debug()
 * gives a structural dump naming the type or variant. PackageError picks its variant through
 * kind() and wraps the text from the payload's own display() or debug(), so a change in a payload
 * class also changes the wrapped message.
 */
#include "ipu_package/error.hpp"

#include <fmt/format.h>

namespace ipu_package {

std::string CapnpError::debug() const {
  // Doubled braces are fmt's escape for literal ones. The description goes in unescaped, so a
  // quote inside it appears as it is.
  return fmt::format("Error {{ description: \"{}\" }}", description_);
}

std::string Utf8Error::display() const {
  return fmt::format("invalid utf-8 sequence after {} valid bytes", valid_up_to_);
}

std::string Utf8Error::debug() const {
  return fmt::format("Utf8Error {{ valid_up_to: {} }}", valid_up_to_);
}

std::string NotInSchema::display() const { return fmt::format("{}", value_); }

std::string NotInSchema::debug() const { return fmt::format("NotInSchema({})", value_); }

const std::string& PackageError::invalid_message() const {
  // The function returns a reference, so the fallback needs static storage; a plain local would
  // dangle.
  static const std::string empty;
  const auto* invalid = std::get_if<package_variant::InvalidText>(&value_);
  return invalid != nullptr ? invalid->text : empty;
}

std::string PackageError::display() const {
  // std::get throws if the named alternative is not the active one, so each case must pair its
  // Kind with the matching payload.
  switch (kind()) {
    case Kind::Capnp:
      return fmt::format("Cap'n Proto error: {}", std::get<CapnpError>(value_).display());
    case Kind::Io:
      return fmt::format("I/O error: {}", std::get<support::IoError>(value_).display());
    case Kind::Utf8:
      return fmt::format("invalid UTF-8 text: {}", std::get<Utf8Error>(value_).display());
    case Kind::SchemaEnum:
      return fmt::format("unknown schema enum value: {}", std::get<NotInSchema>(value_).display());
    case Kind::Invalid: break;
  }
  return fmt::format("invalid package: {}", std::get<package_variant::InvalidText>(value_).text);
}

std::string PackageError::debug() const {
  switch (kind()) {
    case Kind::Capnp: return fmt::format("Capnp({})", std::get<CapnpError>(value_).debug());
    case Kind::Io: return fmt::format("Io({})", std::get<support::IoError>(value_).debug());
    case Kind::Utf8: return fmt::format("Utf8({})", std::get<Utf8Error>(value_).debug());
    case Kind::SchemaEnum:
      return fmt::format("SchemaEnum({})", std::get<NotInSchema>(value_).debug());
    case Kind::Invalid: break;
  }
  return fmt::format("Invalid(\"{}\")", std::get<package_variant::InvalidText>(value_).text);
}

}  // namespace ipu_package
