#pragma once
// UTF-8 as a strict decoder takes it: no overlong form, no surrogate, nothing
// past U+10FFFF. Symbol names, metric labels and the text of pictures are
// held to it, so that one reader's idea of valid text is every reader's.

#include <cstddef>
#include <string_view>

namespace support {

// The length of the UTF-8 sequence starting at `at` (below text.size()), or
// 0 when the bytes there are not one.
[[nodiscard]] std::size_t utf8_sequence(std::string_view text, std::size_t at);

// Whether all of `text` is UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view text);

}  // namespace support
