#pragma once
// The one error type of the tile-object modules: every fallible call of the
// ELF reader's users (object inspection here, the tile linker in ipu-link,
// the toolchain and the kernel cache in ipu-toolchain) returns an ElfError.
// Operating-system and ELF reader errors convert implicitly, so they travel up
// with the "I/O error: " or "object error: " prefix and stay reachable as the
// cause; tool and link failures are plain messages. A link failure may also
// say where in the input it happened (the relocation the linker was
// applying): the message stays as it is and the place becomes the last line
// of the report's chain, as IoError::about names a file.

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "support/variant_error.hpp"

namespace ipu_elf {

// A failure reported by the ELF object reader, in the reader's own words:
// what is wrong and where (which table, which index, which offset past which
// end). The ELF library's messages ("invalid data") say neither, so none is
// passed on.
class ObjectError final : public support::Error {
 public:
  explicit ObjectError(std::string message) : message_(std::move(message)) {}

  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] std::string display() const override { return message_; }
  [[nodiscard]] std::string debug() const override;
  friend bool operator==(const ObjectError& a, const ObjectError& b) {
    return a.message_ == b.message_;
  }

 private:
  std::string message_;
};

// The payload of a Link error: its fixed message, and where the link failed
// when the linker can say (null otherwise).
struct LinkFailure {
  std::string message;
  std::shared_ptr<const support::Error> where;

  friend bool operator==(const LinkFailure& a, const LinkFailure& b);
};

namespace elf_variant {

enum class Kind { Io, Object, Tool, Link };
// The variant is addressed by index, in the order of Kind.
using Variant = std::variant<support::IoError, ObjectError, std::string, LinkFailure>;

}  // namespace elf_variant

class ElfError final : public support::VariantError<elf_variant::Variant, elf_variant::Kind> {
 public:
  using Kind = elf_variant::Kind;

  // Errors of the layers below become Io and Object without added words.
  ElfError(support::IoError error)  // NOLINT(google-explicit-constructor)
      : VariantError(std::in_place_index<0>, std::move(error)) {}
  ElfError(ObjectError error)  // NOLINT(google-explicit-constructor)
      : VariantError(std::in_place_index<1>, std::move(error)) {}

  [[nodiscard]] static ElfError io(support::IoError error) { return ElfError(std::move(error)); }
  [[nodiscard]] static ElfError object(ObjectError error) { return ElfError(std::move(error)); }
  [[nodiscard]] static ElfError tool(std::string message) {
    return ElfError(std::in_place_index<2>, std::move(message));
  }
  [[nodiscard]] static ElfError link(std::string message) {
    return ElfError(std::in_place_index<3>, LinkFailure{std::move(message), nullptr});
  }

  // The same error told where it happened: a Link error keeps its message
  // and shows `where` as its cause; any other kind is returned as it is.
  [[nodiscard]] ElfError at(std::shared_ptr<const support::Error> where) const;

  // The payload's own text: the cause's display for Io and Object, the
  // message for Tool and Link.
  [[nodiscard]] std::string message() const;
  // The wrapped errors, or null for another kind.
  [[nodiscard]] const support::IoError* io_error() const { return get_if<0>(); }
  [[nodiscard]] const ObjectError* object_error() const { return get_if<1>(); }

  // Where a Link error happened, or null.
  [[nodiscard]] const support::Error* where() const;

  [[nodiscard]] std::string display() const override;
  [[nodiscard]] std::string debug() const override;
  // The wrapped error of Io and Object; the place of a Link error that has one.
  [[nodiscard]] const support::Error* source() const override;

 private:
  template <std::size_t Index, typename Payload>
  ElfError(std::in_place_index_t<Index> index, Payload payload)
      : VariantError(index, std::move(payload)) {}
};

}  // namespace ipu_elf
