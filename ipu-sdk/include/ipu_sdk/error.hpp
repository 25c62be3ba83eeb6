#pragma once
// The error of the substitute SDK: assembly diagnostics, container and ELF
// failures, and the causes it wraps (operating-system errors, the ELF
// reader's errors).

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ipu_elf/error.hpp"
#include "support/variant_error.hpp"

namespace ipu_sdk {

// One assembler complaint, located in the source.
struct Diagnostic {
  std::string file;
  std::uint32_t line = 0;    // 1-based
  std::uint32_t column = 0;  // 1-based, in bytes
  std::string message;

  // "file:line:column: error: message", the form editors jump to.
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

// The variants of SdkError, each with its payload.
namespace sdk_variant {

// Variants in declared order; the payload alternative has the same index.
enum class Kind : std::uint8_t {
  Io,         // a file could not be read or written; the IoError is the cause
  Assembly,   // the source has errors; diagnostics() lists them
  Elf,        // libelf refused to write an object
  Container,  // a .gp container that does not follow its grammar
  Target,     // a target other than ipu21
  Object,     // the ELF reader refused a file; its error is the cause
};
struct Io {
  std::string path;
  support::IoError source;
  friend bool operator==(const Io&, const Io&) = default;
};
struct Assembly {
  std::vector<Diagnostic> diagnostics;  // never empty, in line order
  friend bool operator==(const Assembly&, const Assembly&) = default;
};
struct Elf {
  std::string message;
  friend bool operator==(const Elf&, const Elf&) = default;
};
struct Container {
  std::string message;
  friend bool operator==(const Container&, const Container&) = default;
};
struct Target {
  std::string target;
  friend bool operator==(const Target&, const Target&) = default;
};
using Variant = std::variant<Io, Assembly, Elf, Container, Target, ipu_elf::ObjectError>;

}  // namespace sdk_variant

class SdkError final : public support::VariantError<sdk_variant::Variant, sdk_variant::Kind> {
 public:
  using Kind = sdk_variant::Kind;

  // "cannot access {path}", the operating-system error its cause.
  [[nodiscard]] static SdkError io(std::string path, support::IoError source) {
    return SdkError(sdk_variant::Io{std::move(path), std::move(source)});
  }
  // The first diagnostic's text, and "(and {n} more errors)" after it when
  // there are more; `diagnostics` is not empty.
  [[nodiscard]] static SdkError assembly(std::vector<Diagnostic> diagnostics) {
    return SdkError(sdk_variant::Assembly{std::move(diagnostics)});
  }
  // "ELF error: {message}"
  [[nodiscard]] static SdkError elf(std::string message) {
    return SdkError(sdk_variant::Elf{std::move(message)});
  }
  // "malformed popc container: {message}"
  [[nodiscard]] static SdkError container(std::string message) {
    return SdkError(sdk_variant::Container{std::move(message)});
  }
  // "unsupported target '{target}' (the only target is ipu21)"
  [[nodiscard]] static SdkError target(std::string target) {
    return SdkError(sdk_variant::Target{std::move(target)});
  }
  // "cannot read the ELF file", the reader's error its cause.
  [[nodiscard]] static SdkError object(ipu_elf::ObjectError error) {
    return SdkError(std::move(error));
  }

  // The diagnostics of an Assembly error; empty for the other variants.
  [[nodiscard]] const std::vector<Diagnostic>& diagnostics() const;
  [[nodiscard]] std::string display() const override;
  // The variant name with the display text in parentheses:
  // Container("malformed popc container: ...").
  [[nodiscard]] std::string debug() const override;

 private:
  template <typename Payload>
    requires support::is_variant_alternative_v<Payload, sdk_variant::Variant>
  explicit SdkError(Payload payload) : VariantError(std::move(payload)) {}
};

}  // namespace ipu_sdk
