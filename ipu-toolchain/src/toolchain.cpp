/*
 * Locates the SDK's tools under its root and reads a compiled kernel's object back, as a summary
 * or as bytes that passed inspection.
 */
#include "ipu_toolchain/toolchain.hpp"

#include <utility>

#include "support/file.hpp"

namespace ipu_elf {

// Only joins paths, so a wrong SDK root is not noticed here.
Toolchain Toolchain::from_sdk(const std::filesystem::path& sdk) {
  return Toolchain{
      .popc = sdk / "bin" / "popc",
      .pop_objdump = sdk / "bin" / "pop-objdump",
      .target = "ipu21",
  };
}

std::expected<ObjectSummary, ElfError> KernelArtifact::inspect() const {
  auto bytes = support::read_file(object, support::input_limit);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return inspect_object(std::move(*bytes));
}

std::expected<std::vector<std::uint8_t>, ElfError> KernelArtifact::read_object() const {
  auto bytes = support::read_file(object, support::input_limit);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Inspected through a span, so the bytes stay intact to be returned; the summary itself is
  // dropped.
  if (auto summary = inspect_object(std::span<const std::uint8_t>(*bytes)); !summary) {
    return std::unexpected(std::move(summary.error()));
  }
  return std::move(*bytes);
}

}  // namespace ipu_elf
