#pragma once
// UTF-8 validation for names read from objects: names travel into messages
// and symbol tables as text, so bytes that are not text are refused.

#include <string_view>

namespace ipu_elf {

[[nodiscard]] bool is_valid_utf8(std::string_view text);

}  // namespace ipu_elf
