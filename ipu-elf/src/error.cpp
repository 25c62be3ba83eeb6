/*
 * Compares library errors and turns them into text. An error holds one of four alternatives, and
 * kind() selects which one is read from the shared value. display() puts a category prefix before
 * message(), while debug() names the alternative and shows its payload. A link failure may also
 * carry another error as its location, which at() attaches and source() hands on.
 */
#include "ipu_elf/error.hpp"

#include <fmt/format.h>

namespace ipu_elf {

std::string ObjectError::debug() const { return fmt::format("ObjectError(\"{}\")", message_); }

bool operator==(const LinkFailure& a, const LinkFailure& b) {
  // Both locations must be null or both set; past this test, checking one pointer is enough before
  // using both.
  if (a.message != b.message || (a.where == nullptr) != (b.where == nullptr)) return false;
  // Locations are equal when their display() texts match, even if they are separate objects.
  return a.where == nullptr || a.where->display() == b.where->display();
}

ElfError ElfError::at(std::shared_ptr<const support::Error> where) const {
  // Other kinds have no slot for a location, so `where` is dropped and an unchanged copy returned.
  if (kind() != Kind::Link) return *this;
  return ElfError(std::in_place_index<3>,
                  LinkFailure{std::get<3>(value_).message, std::move(where)});
}

const support::Error* ElfError::where() const {
  const LinkFailure* link = get_if<3>();
  return link != nullptr ? link->where.get() : nullptr;
}

const support::Error* ElfError::source() const {
  // A link failure without a location yields null here, not the base class's answer.
  if (kind() == Kind::Link) return where();
  return VariantError::source();
}

std::string ElfError::message() const {
  switch (kind()) {
    case Kind::Io: return std::get<0>(value_).display();
    case Kind::Object: return std::get<1>(value_).display();
    case Kind::Tool: return std::get<2>(value_);
    case Kind::Link: return std::get<3>(value_).message;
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
    case Kind::Io: return fmt::format("Io({})", std::get<0>(value_).debug());
    case Kind::Object: return fmt::format("Object({})", std::get<1>(value_).debug());
    case Kind::Tool: return fmt::format("Tool(\"{}\")", std::get<2>(value_));
    case Kind::Link: {
      const LinkFailure& link = std::get<3>(value_);
      if (link.where == nullptr) return fmt::format("Link(\"{}\")", link.message);
      return fmt::format("Link(\"{}\", at: \"{}\")", link.message, link.where->display());
    }
  }
  return {};
}

}  // namespace ipu_elf
