#include "ipu_package/error.hpp"

#include <fmt/format.h>

namespace ipu_package {

std::string CapnpError::debug() const { return fmt::format("Error {{ description: \"{}\" }}", description_); }

std::string Utf8Error::display() const {
  return fmt::format("invalid utf-8 sequence after {} valid bytes", valid_up_to_);
}

std::string Utf8Error::debug() const { return fmt::format("Utf8Error {{ valid_up_to: {} }}", valid_up_to_); }

std::string NotInSchema::display() const { return fmt::format("{}", value_); }

std::string NotInSchema::debug() const { return fmt::format("NotInSchema({})", value_); }

const std::string& PackageError::invalid_message() const {
  static const std::string empty;
  const auto* invalid = std::get_if<InvalidText>(&payload_);
  return invalid != nullptr ? invalid->text : empty;
}

std::string PackageError::display() const {
  switch (kind()) {
    case Kind::Capnp:
      return fmt::format("Cap'n Proto error: {}", std::get<CapnpError>(payload_).display());
    case Kind::Io:
      return fmt::format("I/O error: {}", std::get<support::IoError>(payload_).display());
    case Kind::Utf8:
      return fmt::format("invalid UTF-8 text: {}", std::get<Utf8Error>(payload_).display());
    case Kind::SchemaEnum:
      return fmt::format("unknown schema enum value: {}", std::get<NotInSchema>(payload_).display());
    case Kind::Invalid:
      break;
  }
  return fmt::format("invalid package: {}", std::get<InvalidText>(payload_).text);
}

std::string PackageError::debug() const {
  switch (kind()) {
    case Kind::Capnp:
      return fmt::format("Capnp({})", std::get<CapnpError>(payload_).debug());
    case Kind::Io:
      return fmt::format("Io({})", std::get<support::IoError>(payload_).debug());
    case Kind::Utf8:
      return fmt::format("Utf8({})", std::get<Utf8Error>(payload_).debug());
    case Kind::SchemaEnum:
      return fmt::format("SchemaEnum({})", std::get<NotInSchema>(payload_).debug());
    case Kind::Invalid:
      break;
  }
  return fmt::format("Invalid(\"{}\")", std::get<InvalidText>(payload_).text);
}

const support::Error* PackageError::source() const {
  return std::visit(
      [](const auto& payload) -> const support::Error* {
        if constexpr (std::is_base_of_v<support::Error, std::remove_cvref_t<decltype(payload)>>) {
          return &payload;
        } else {
          return nullptr;
        }
      },
      payload_);
}

bool operator==(const PackageError& a, const PackageError& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case PackageError::Kind::Capnp:
      return std::get<CapnpError>(a.payload_) == std::get<CapnpError>(b.payload_);
    case PackageError::Kind::Io:
      return std::get<support::IoError>(a.payload_).code() ==
             std::get<support::IoError>(b.payload_).code();
    case PackageError::Kind::Utf8:
      return std::get<Utf8Error>(a.payload_) == std::get<Utf8Error>(b.payload_);
    case PackageError::Kind::SchemaEnum:
      return std::get<NotInSchema>(a.payload_) == std::get<NotInSchema>(b.payload_);
    case PackageError::Kind::Invalid:
      break;
  }
  return a.invalid_message() == b.invalid_message();
}

}  // namespace ipu_package
