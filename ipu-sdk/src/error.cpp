/*
 * Builds the SDK's error values: each factory fixes the kind and composes the text at once, and
 * display and debug only return or wrap that text. Causes and diagnostics are kept beside it for
 * callers that want the details.
 */
#include "ipu_sdk/error.hpp"

#include <fmt/format.h>

namespace ipu_sdk {

std::string Diagnostic::to_string() const {
  return fmt::format("{}:{}:{}: error: {}", file, line, column, message);
}

SdkError SdkError::io(std::string path, support::IoError cause) {
  SdkError e(Kind::Io, fmt::format("cannot access {}", path));
  e.cause_ = std::make_shared<const support::IoError>(cause);
  return e;
}

// Needs at least one diagnostic, since the text quotes the first. Three diagnostics give the first
// one followed by "(and 2 more errors)".
SdkError SdkError::assembly(std::vector<Diagnostic> diagnostics) {
  SdkError e(Kind::Assembly, diagnostics.size() == 1 ? diagnostics.front().to_string()
                                                     : fmt::format("{} (and {} more errors)",
                                                                   diagnostics.front().to_string(),
                                                                   diagnostics.size() - 1));
  // Moved only after the text has been made from them.
  e.diagnostics_ = std::move(diagnostics);
  return e;
}

SdkError SdkError::elf(std::string message) {
  return {Kind::Elf, fmt::format("ELF error: {}", message)};
}

SdkError SdkError::container(std::string message) {
  return {Kind::Container, fmt::format("malformed popc container: {}", message)};
}

SdkError SdkError::target(std::string target) {
  return {Kind::Target, fmt::format("unsupported target '{}' (the only target is ipu21)", target)};
}

SdkError SdkError::link(std::string what, std::shared_ptr<const support::Error> cause) {
  SdkError e(Kind::Link, std::move(what));
  e.cause_ = std::move(cause);
  return e;
}

std::string SdkError::display() const { return text_; }

std::string SdkError::debug() const {
  // Indexed by the numeric value of kind_, so the order must match the enumerators of Kind.
  static constexpr const char* names[] = {"Io", "Assembly", "Elf", "Container", "Target", "Link"};
  return fmt::format("{}(\"{}\")", names[static_cast<int>(kind_)], text_);
}

}  // namespace ipu_sdk
