#pragma once
// A disassembly listing of a popc container, a relocatable object or an
// executable, for people (`pop-objdump disasm FILE`).

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "ipu_sdk/error.hpp"

namespace ipu_sdk {

// Objects: every executable section from offset 0, with its labels and
// relocations. Executables: every PT_LOAD segment at its address, with the
// symbols that fall inside it.
[[nodiscard]] std::expected<std::string, SdkError> disassembly_listing(
    std::span<const std::uint8_t> file);

}  // namespace ipu_sdk
