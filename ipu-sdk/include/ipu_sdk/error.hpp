#pragma once
// The error of the substitute SDK: assembly diagnostics, container and ELF
// failures, and the causes it wraps (operating-system errors, the tile
// linker's errors).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/error.hpp"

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

class SdkError final : public support::Error {
 public:
  enum class Kind : std::uint8_t {
    Io,         // a file could not be read or written; the IoError is the cause
    Assembly,   // the source has errors; diagnostics() lists them
    Elf,        // libelf refused to write or read an object
    Container,  // a .gp container that does not follow its grammar
    Target,     // a target other than ipu21
    Link,       // the tile linker failed; its error is the cause
  };

  [[nodiscard]] static SdkError io(std::string path, support::IoError cause);
  [[nodiscard]] static SdkError assembly(std::vector<Diagnostic> diagnostics);
  [[nodiscard]] static SdkError elf(std::string message);
  [[nodiscard]] static SdkError container(std::string message);
  [[nodiscard]] static SdkError target(std::string target);
  [[nodiscard]] static SdkError link(std::string what, std::shared_ptr<const support::Error> cause);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::vector<Diagnostic>& diagnostics() const { return diagnostics_; }
  [[nodiscard]] std::string display() const override;
  [[nodiscard]] std::string debug() const override;
  [[nodiscard]] const support::Error* source() const override { return cause_.get(); }

 private:
  SdkError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::vector<Diagnostic> diagnostics_;
  std::shared_ptr<const support::Error> cause_;
};

}  // namespace ipu_sdk
