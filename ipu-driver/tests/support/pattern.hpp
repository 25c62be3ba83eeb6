#pragma once
// Bytes that show where they came from.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ipu_driver_test {

// `size` bytes counting up from `seed` (mod 251), so misplaced bytes show.
[[nodiscard]] std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed = 1);

}  // namespace ipu_driver_test
