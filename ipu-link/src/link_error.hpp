#pragma once
// The linker's own failures are `Link` errors carrying a fixed message. One
// that arises at a relocation also says where, as linkers do: the object,
// the section and offset of the place, the relocation type by name and the
// symbol it is against. The message stays the fixed one; the place becomes
// the last line of the report's chain.

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "ipu_elf/error.hpp"

namespace ipu_elf::detail {

[[nodiscard]] inline std::unexpected<ElfError> link_error(std::string message) {
  return std::unexpected(ElfError::link(std::move(message)));
}

// "kernel.o:(.text+0x1c): relocation R_IPU_ABS16 against `korvane_static_x`".
class RelocationSite final : public support::Error {
 public:
  explicit RelocationSite(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] std::string display() const override { return text_; }
  [[nodiscard]] std::string debug() const override;

 private:
  std::string text_;
};

struct PreparedObject;
struct PreparedRelocation;

// `error` told it arose at `relocation` of section `section_index` of
// `object`; errors other than Link come back as they are.
[[nodiscard]] ElfError at_relocation(const ElfError& error, const PreparedObject& object,
                                     std::size_t section_index,
                                     const PreparedRelocation& relocation);

}  // namespace ipu_elf::detail
