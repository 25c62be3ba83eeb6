/*
 * Hands a document's text to support::write_file as bytes and puts context over any error that
 * comes back.
 */
#include "document_file.hpp"

#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "support/file.hpp"

namespace breakcheck {

std::expected<void, support::AnyError> write_document(const std::string& path,
                                                      const Document& document) {
  // A view of the text, not a copy; its length comes from size(), so no terminating zero is
  // needed.
  const std::span<const std::uint8_t> bytes(
      reinterpret_cast<const std::uint8_t*>(document.text.data()), document.text.size());
  if (auto written = support::write_file(path, bytes); !written) {
    return std::unexpected(support::AnyError(written.error())
                               .context(fmt::format("write {} {}", document.what, path)));
  }
  return {};
}

}  // namespace breakcheck
