/*
 * Builds repeatable bytes from index and seed alone.
 */
#include "pattern.hpp"

namespace ipu_driver_test {

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> out(size);
  // 251 is prime, so a 256-byte shift shows: seed 1 gives 1, then 6.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i + seed) % 251);
  return out;
}

}  // namespace ipu_driver_test
