/*
 * Turns an SdkError into text for people and for logs. display() visits the variant with Display,
 * which has one overload per payload, and debug() wraps that same text in the variant's name.
 * diagnostics() gives the list held by an assembly error and an empty list for the others.
 */
#include "ipu_sdk/error.hpp"

#include <fmt/format.h>

namespace ipu_sdk {

namespace {

// The text of each variant, from its payload.
struct Display {
  std::string operator()(const sdk_variant::Io& e) const {
    return fmt::format("cannot access {}", e.path);
  }
  std::string operator()(const sdk_variant::Assembly& e) const {
    // The list must not be empty, since front() is read first. Three diagnostics show the first
    // and "(and 2 more errors)".
    std::string text = e.diagnostics.front().to_string();
    if (e.diagnostics.size() > 1) {
      text += fmt::format(" (and {} more errors)", e.diagnostics.size() - 1);
    }
    return text;
  }
  std::string operator()(const sdk_variant::Elf& e) const {
    return fmt::format("ELF error: {}", e.message);
  }
  std::string operator()(const sdk_variant::Container& e) const {
    return fmt::format("malformed popc container: {}", e.message);
  }
  std::string operator()(const sdk_variant::Target& e) const {
    return fmt::format("unsupported target '{}' (the only target is ipu21)", e.target);
  }
  std::string operator()(const ipu_elf::ObjectError&) const { return "cannot read the ELF file"; }
};

}  // namespace

std::string Diagnostic::to_string() const {
  return fmt::format("{}:{}:{}: error: {}", file, line, column, message);
}

const std::vector<Diagnostic>& SdkError::diagnostics() const {
  // Static, so the returned reference stays valid after the call.
  static const std::vector<Diagnostic> none;
  const auto* assembly = get_if<sdk_variant::Assembly>();
  return assembly != nullptr ? assembly->diagnostics : none;
}

std::string SdkError::display() const { return std::visit(Display{}, value_); }

std::string SdkError::debug() const {
  // Indexed by the variant's index(), so the names must keep the order of its alternatives.
  static constexpr const char* names[] = {"Io", "Assembly", "Elf", "Container", "Target", "Object"};
  return fmt::format("{}(\"{}\")", names[value_.index()], display());
}

}  // namespace ipu_sdk
