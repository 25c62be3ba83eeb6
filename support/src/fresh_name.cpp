#include "support/fresh_name.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <ctime>

namespace support {

std::string fresh_name(std::string_view prefix) {
  static constexpr char letters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // Without the kernel's randomness the clock serves: O_EXCL still
    // refuses any name that is taken, and the next try takes another.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    auto value = static_cast<unsigned long long>(now.tv_nsec) ^
                 (static_cast<unsigned long long>(::getpid()) << 20);
    for (unsigned char& b : bytes) {
      b = static_cast<unsigned char>(value);
      value = value * 6364136223846793005ULL + 1442695040888963407ULL;
    }
  }
  std::string name(prefix);
  for (const unsigned char b : bytes) name += letters[b % (sizeof letters - 1)];
  return name;
}

}  // namespace support
