/*
 * Quotes text for debug output, escaping only double quotes and backslashes.
 */
#include "support/debug.hpp"

#include "support/escape.hpp"

namespace support {

std::string debug_quoted(std::string_view text) { return quoted(text, Escaping::quotes); }

}  // namespace support
