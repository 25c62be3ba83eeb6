#pragma once
// PackageBuildError: every failure of the package builder. Each variant shows
// a fixed prefix followed by its payload's own text, and every variant but
// Invalid keeps the payload as its cause, so an error report lists the
// payload again under "Caused by:" (and its own causes after it).
//
// The variants the graph compiler's stages define but this host never
// raises (the last seven) are kept so that those stages, which this tool
// does not contain, share this one error type.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "ipu_codegen/error.hpp"
#include "ipu_codegen/memory.hpp"
#include "ipu_elf/error.hpp"
#include "ipu_exchange/error.hpp"
#include "ipu_package/error.hpp"
#include "support/variant_error.hpp"

namespace ipu_codegen {

// The error of a compiler stage outside this system: a message, nothing more.
class StageError final : public support::Error {
 public:
  explicit StageError(std::string message) : message_(std::move(message)) {}
  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] std::string display() const override { return message_; }
  [[nodiscard]] std::string debug() const override;
  friend bool operator==(const StageError& a, const StageError& b) {
    return a.message_ == b.message_;
  }

 private:
  std::string message_;
};

namespace package_build_variant {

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
using Variant = std::variant<CodegenError, ipu_elf::ElfError, ipu_exchange::ExchangeError,
                             ipu_package::PackageError, support::IoError, support::ConversionError,
                             std::string, StageError, StageError, StageError, StageError,
                             StageError, StageError, StageError>;

}  // namespace package_build_variant

class PackageBuildError final
    : public support::VariantError<package_build_variant::Variant, package_build_variant::Kind> {
 public:
  using Kind = package_build_variant::Kind;

  // The errors of the layers below convert without added words.
  PackageBuildError(CodegenError error)  // NOLINT(google-explicit-constructor)
      : VariantError(std::in_place_index<0>, std::move(error)) {}
  PackageBuildError(ipu_elf::ElfError error)  // NOLINT(google-explicit-constructor)
      : VariantError(std::in_place_index<1>, std::move(error)) {}
  PackageBuildError(ipu_exchange::ExchangeError error)  // NOLINT(google-explicit-constructor)
      : VariantError(std::in_place_index<2>, std::move(error)) {}
  PackageBuildError(ipu_package::PackageError error)  // NOLINT(google-explicit-constructor)
      : VariantError(std::in_place_index<3>, std::move(error)) {}
  PackageBuildError(support::IoError error)  // NOLINT(google-explicit-constructor)
      : VariantError(std::in_place_index<4>, error) {}
  PackageBuildError(support::ConversionError error)  // NOLINT(google-explicit-constructor)
      : VariantError(std::in_place_index<5>, error) {}
  // A memory-map error reaches the user through its text under Invalid: the
  // layout is the builder's own, so its refusal is the build's message.
  PackageBuildError(const memory::MemoryLayoutError& error)  // NOLINT(google-explicit-constructor)
      : VariantError(std::in_place_index<6>, error.display()) {}

  // The shorthand for the builder's own messages.
  [[nodiscard]] static PackageBuildError invalid(std::string message) {
    return PackageBuildError(std::in_place_index<6>, std::move(message));
  }
  // A stage error under one of the seven stage variants (Mid .. Storage).
  [[nodiscard]] static PackageBuildError stage(Kind kind, StageError error);

  // The message of an Invalid; empty for the other variants.
  [[nodiscard]] const std::string& invalid_message() const;
  [[nodiscard]] const CodegenError* codegen_error() const { return get_if<0>(); }
  [[nodiscard]] const ipu_elf::ElfError* elf_error() const { return get_if<1>(); }
  [[nodiscard]] const ipu_exchange::ExchangeError* exchange_error() const { return get_if<2>(); }
  [[nodiscard]] const ipu_package::PackageError* package_error() const { return get_if<3>(); }

  // The prefix of the variant followed by the payload's display.
  [[nodiscard]] std::string display() const override;
  // The variant name with the payload's debug form in parentheses.
  [[nodiscard]] std::string debug() const override;

 private:
  template <std::size_t Index, typename Payload>
  PackageBuildError(std::in_place_index_t<Index> index, Payload payload)
      : VariantError(index, std::move(payload)) {}
};

}  // namespace ipu_codegen
