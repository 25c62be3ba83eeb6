#include "document_file.hpp"

#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "support/file.hpp"

namespace breakcheck {

std::expected<void, support::AnyError> write_document(const std::string& path,
                                                      std::string_view text,
                                                      std::string_view what) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size());
  if (auto written = support::write_file(path, bytes); !written) {
    return std::unexpected(
        support::AnyError(written.error()).context(fmt::format("write {} {}", what, path)));
  }
  return {};
}

}  // namespace breakcheck
