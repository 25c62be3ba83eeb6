#pragma once
// The linker's own failures are `Link` errors carrying a fixed message.

#include <expected>
#include <string>
#include <utility>

#include "ipu_elf/error.hpp"

namespace ipu_elf::detail {

[[nodiscard]] inline std::unexpected<ElfError> link_error(std::string message) {
  return std::unexpected(ElfError::link(std::move(message)));
}

}  // namespace ipu_elf::detail
