#pragma once
// A reader's whole document to a file of its own, through the one writer.

#include <expected>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace breakcheck {

// A reader's document: what it is, as its errors name it, and its text.
struct Document {
  std::string_view what;  // "timeline", "tile map"
  std::string_view text;
};

// The document's text replaces what is at `path`; a failure is
// "write {what} {path}" over the cause.
[[nodiscard]] std::expected<void, support::AnyError> write_document(const std::string& path,
                                                                    const Document& document);

}  // namespace breakcheck
