/*
 * Builds package build errors from stage failures and turns errors into text. The kind indexes a
 * table that gives the variant's name and the prefix of its message; the rest comes from the
 * payload, which is a plain string for an invalid build and the source error otherwise. The table,
 * the kinds and the alternatives of the error's variant must therefore keep the same order.
 */
#include "ipu_package_builder/package_error.hpp"

#include <array>

#include <fmt/format.h>

namespace ipu_codegen {

namespace {

struct VariantText {
  std::string_view name;
  std::string_view prefix;
};

// Indexed by Kind.
constexpr std::array<VariantText, 14> variant_texts{{
    {"Codegen", "code generation failed: "},
    {"Elf", "ELF processing failed: "},
    {"Exchange", "exchange encoding failed: "},
    {"Package", "package construction failed: "},
    {"Io", "I/O error: "},
    {"Integer", "integer conversion failed: "},
    {"Invalid", "invalid package build: "},
    {"Mid", "mid-level lowering failed: "},
    {"Low", "tile scheduling failed: "},
    {"Kernel", "kernel planning failed: "},
    {"Placement", "placement failed: "},
    {"ExchangeLowering", "exchange lowering failed: "},
    {"TileLowering", "tile-program lowering failed: "},
    {"Storage", "storage layout failed: "},
}};

const VariantText& text_of(PackageBuildError::Kind kind) {
  return variant_texts[static_cast<std::size_t>(kind)];
}

}  // namespace

std::string StageError::debug() const { return fmt::format("\"{}\"", message_); }

PackageBuildError PackageBuildError::stage(Kind kind, StageError error) {
  switch (kind) {
    // Index 7 is also the table position of Mid. The alternative is picked by index because these
    // cases all start from a StageError, so the payload's type could not tell them apart.
    case Kind::Mid: return PackageBuildError(std::in_place_index<7>, std::move(error));
    case Kind::Low: return PackageBuildError(std::in_place_index<8>, std::move(error));
    case Kind::Kernel: return PackageBuildError(std::in_place_index<9>, std::move(error));
    case Kind::Placement: return PackageBuildError(std::in_place_index<10>, std::move(error));
    case Kind::ExchangeLowering:
      return PackageBuildError(std::in_place_index<11>, std::move(error));
    case Kind::TileLowering: return PackageBuildError(std::in_place_index<12>, std::move(error));
    case Kind::Storage: return PackageBuildError(std::in_place_index<13>, std::move(error));
    default: break;
  }
  // Not a stage variant: keep the text rather than inventing a payload type.
  return invalid(error.message());
}

// Gives a shared empty string for other kinds, so the reference is valid either way; a real
// message lives only as long as the error that holds it.
const std::string& PackageBuildError::invalid_message() const {
  static const std::string empty;
  const auto* message = std::get_if<6>(&value_);
  return message != nullptr ? *message : empty;
}

std::string PackageBuildError::display() const {
  if (const auto* message = std::get_if<6>(&value_)) {
    return fmt::format("{}{}", text_of(kind()).prefix, *message);
  }
  // Relies on source() being non-null for each kind but Invalid, which has returned above.
  return fmt::format("{}{}", text_of(kind()).prefix, source()->display());
}

std::string PackageBuildError::debug() const {
  if (const auto* message = std::get_if<6>(&value_)) {
    return fmt::format("{}(\"{}\")", text_of(kind()).name, *message);
  }
  return fmt::format("{}({})", text_of(kind()).name, source()->debug());
}

}  // namespace ipu_codegen
