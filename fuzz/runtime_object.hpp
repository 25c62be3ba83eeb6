#pragma once
// The static device runtime as the SDK builds it: device/static_runtime.S
// assembled by popc and extracted by pop-objdump when the fuzz targets are
// built, and embedded in the target that links beside it.

#include <cstdint>
#include <vector>

namespace fuzz {

[[nodiscard]] const std::vector<std::uint8_t>& runtime_object();

}  // namespace fuzz
