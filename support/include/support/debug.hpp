#pragma once
// Helpers for the debug forms of error values.

#include <string>
#include <string_view>

namespace support {

// `text` in double quotes with quotes and backslashes escaped, as a debug form
// shows a string payload: Invalid("missing runtime symbol x").
[[nodiscard]] std::string debug_quoted(std::string_view text);

}  // namespace support
