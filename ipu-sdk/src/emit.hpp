#pragma once
// The second pass and the object it makes. The second pass gives every
// section its bytes, writes the fills, instructions and words the first pass
// kept, with a relocation wherever a value depends on a symbol, and sets the
// symbols' sizes; the object then gets its symbol table.

#include "assembly.hpp"
#include "ipu_sdk/object.hpp"

namespace ipu_sdk::detail {

void emit(Assembly& assembly);

// The object of an assembly whose passes found nothing wrong.
[[nodiscard]] AssembledObject build_object(Assembly&& assembly);

}  // namespace ipu_sdk::detail
