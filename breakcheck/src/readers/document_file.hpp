#pragma once
// A reader's whole document to a file of its own, through the one writer.

#include <expected>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace breakcheck {

// `text` replaces what is at `path`; a failure is "write {what} {path}" over
// the cause.
[[nodiscard]] std::expected<void, support::AnyError> write_document(const std::string& path,
                                                                    std::string_view text,
                                                                    std::string_view what);

}  // namespace breakcheck
