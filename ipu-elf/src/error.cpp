/*
 * Turns errors into text in three forms. message() yields the bare payload text, display() puts a
 * category prefix before what message() returns, and debug() wraps the payload in the name of its
 * kind. The switches pair a kind with a fixed std::get index, so both must stay in step.
 */
#include "ipu_elf/error.hpp"

#include <fmt/format.h>

namespace ipu_elf {

std::string ObjectError::debug() const { return fmt::format("ObjectError(\"{}\")", message_); }

std::string ElfError::message() const {
  switch (kind()) {
    case Kind::Io: return std::get<0>(value_).display();
    case Kind::Object: return std::get<1>(value_).display();
    case Kind::Tool: return std::get<2>(value_);
    case Kind::Link: return std::get<3>(value_);
  }
  // Reached only when kind() matches none of the cases; the text is then empty.
  return {};
}

std::string ElfError::display() const {
  switch (kind()) {
    case Kind::Io: return fmt::format("I/O error: {}", message());
    case Kind::Object: return fmt::format("object error: {}", message());
    case Kind::Tool: return fmt::format("tool failed: {}", message());
    case Kind::Link: return fmt::format("link error: {}", message());
  }
  return {};
}

std::string ElfError::debug() const {
  switch (kind()) {
    case Kind::Io: return fmt::format("Io({})", std::get<0>(value_).debug());
    case Kind::Object: return fmt::format("Object({})", std::get<1>(value_).debug());
    case Kind::Tool: return fmt::format("Tool(\"{}\")", std::get<2>(value_));
    case Kind::Link: return fmt::format("Link(\"{}\")", std::get<3>(value_));
  }
  return {};
}

}  // namespace ipu_elf
