#pragma once
// Names for what is created exclusively beside others' files: an output's
// temporary file, the kernel cache's staging directory. The name is a prefix
// and six characters nobody can guess, so that nobody can make it first on
// purpose; a name that is taken anyway (EEXIST) is only a retry.

#include <string>
#include <string_view>

namespace support {

// How many names a creator tries before it gives up with EEXIST.
inline constexpr int fresh_name_attempts = 100;

// `prefix` and six random letters and digits.
[[nodiscard]] std::string fresh_name(std::string_view prefix);

}  // namespace support
