#include "ipu_elf/error.hpp"

#include <libelf.h>

#include <fmt/format.h>

namespace ipu_elf {

ObjectError ObjectError::from_libelf() { return from_libelf_code(elf_errno()); }

ObjectError ObjectError::from_libelf_code(int code) {
  // elf_errmsg(0) has no text: the call failed without saying why.
  const char* text = code != 0 ? elf_errmsg(code) : nullptr;
  return ObjectError(text != nullptr ? text : "unknown libelf error");
}

std::string ObjectError::debug() const { return fmt::format("ObjectError(\"{}\")", message_); }

std::string ElfError::message() const {
  switch (kind()) {
    case Kind::Io: return std::get<0>(payload_).display();
    case Kind::Object: return std::get<1>(payload_).display();
    case Kind::Tool: return std::get<2>(payload_);
    case Kind::Link: return std::get<3>(payload_);
  }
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
    case Kind::Io: return fmt::format("Io({})", std::get<0>(payload_).debug());
    case Kind::Object: return fmt::format("Object({})", std::get<1>(payload_).debug());
    case Kind::Tool: return fmt::format("Tool(\"{}\")", std::get<2>(payload_));
    case Kind::Link: return fmt::format("Link(\"{}\")", std::get<3>(payload_));
  }
  return {};
}

const support::Error* ElfError::source() const {
  if (const auto* io = std::get_if<0>(&payload_)) return io;
  if (const auto* object = std::get_if<1>(&payload_)) return object;
  return nullptr;
}

bool operator==(const ElfError& a, const ElfError& b) {
  if (a.kind() != b.kind()) return false;
  if (const auto* io = a.io_error()) return io->code() == b.io_error()->code();
  if (const auto* object = a.object_error()) return *object == *b.object_error();
  return a.message() == b.message();
}

}  // namespace ipu_elf
