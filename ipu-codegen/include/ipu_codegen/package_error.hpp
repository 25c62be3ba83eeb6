#pragma once
// PackageBuildError: every failure of the package builder. Each variant shows
// a fixed prefix followed by its payload's own text, and every variant but
// Invalid keeps the payload as its cause, so an error report lists the
// payload again under "Caused by:" (and its own causes after it).
//
// The last seven variants carry errors of compiler stages that this system
// does not contain; nothing here produces them, but callers that do share
// this one error type.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "ipu_codegen/error.hpp"
#include "ipu_elf/error.hpp"
#include "ipu_exchange/error.hpp"
#include "ipu_package/error.hpp"
#include "support/error.hpp"

namespace ipu_codegen {

// The error of a compiler stage outside this system: a message, nothing more.
class StageError final : public support::Error {
 public:
  explicit StageError(std::string message) : message_(std::move(message)) {}
  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] std::string display() const override { return message_; }
  [[nodiscard]] std::string debug() const override;
  friend bool operator==(const StageError& a, const StageError& b) { return a.message_ == b.message_; }

 private:
  std::string message_;
};

class PackageBuildError final : public support::Error {
 public:
  // Variants in declared order; the payload alternative has the same index.
  enum class Kind : std::uint8_t {
    Codegen,
    Elf,
    Exchange,
    Package,
    Io,
    Integer,
    Invalid,
    Mid,
    Low,
    Kernel,
    Placement,
    ExchangeLowering,
    TileLowering,
    Storage,
  };

  // The errors of the layers below convert without added words.
  PackageBuildError(CodegenError error)  // NOLINT(google-explicit-constructor)
      : payload_(std::in_place_index<0>, std::move(error)) {}
  PackageBuildError(ipu_elf::ElfError error)  // NOLINT(google-explicit-constructor)
      : payload_(std::in_place_index<1>, std::move(error)) {}
  PackageBuildError(ipu_exchange::ExchangeError error)  // NOLINT(google-explicit-constructor)
      : payload_(std::in_place_index<2>, std::move(error)) {}
  PackageBuildError(ipu_package::PackageError error)  // NOLINT(google-explicit-constructor)
      : payload_(std::in_place_index<3>, std::move(error)) {}
  PackageBuildError(support::IoError error)  // NOLINT(google-explicit-constructor)
      : payload_(std::in_place_index<4>, error) {}
  PackageBuildError(support::ConversionError error)  // NOLINT(google-explicit-constructor)
      : payload_(std::in_place_index<5>, error) {}

  // The shorthand for the builder's own messages.
  [[nodiscard]] static PackageBuildError invalid(std::string message) {
    return PackageBuildError(Payload(std::in_place_index<6>, std::move(message)));
  }
  // A stage error under one of the seven stage variants (Mid .. Storage).
  [[nodiscard]] static PackageBuildError stage(Kind kind, StageError error);

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(payload_.index()); }
  // The message of an Invalid; empty for the other variants.
  [[nodiscard]] const std::string& invalid_message() const;
  [[nodiscard]] const CodegenError* codegen_error() const { return std::get_if<0>(&payload_); }
  [[nodiscard]] const ipu_elf::ElfError* elf_error() const { return std::get_if<1>(&payload_); }
  [[nodiscard]] const ipu_exchange::ExchangeError* exchange_error() const {
    return std::get_if<2>(&payload_);
  }
  [[nodiscard]] const ipu_package::PackageError* package_error() const {
    return std::get_if<3>(&payload_);
  }

  // The prefix of the variant followed by the payload's display.
  [[nodiscard]] std::string display() const override;
  // The variant name with the payload's debug form in parentheses.
  [[nodiscard]] std::string debug() const override;
  // The payload; none for Invalid.
  [[nodiscard]] const support::Error* source() const override;

  friend bool operator==(const PackageBuildError& a, const PackageBuildError& b);

 private:
  using Payload = std::variant<CodegenError, ipu_elf::ElfError, ipu_exchange::ExchangeError,
                               ipu_package::PackageError, support::IoError, support::ConversionError,
                               std::string, StageError, StageError, StageError, StageError,
                               StageError, StageError, StageError>;
  explicit PackageBuildError(Payload payload) : payload_(std::move(payload)) {}

  Payload payload_;
};

}  // namespace ipu_codegen
