#include "support/out_of_memory.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

namespace support {

void report_out_of_memory() noexcept {
  // Whatever the body had buffered on stdio goes first; the message itself
  // is written straight to the descriptor, since a buffer may not be had.
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
  constexpr std::string_view message = "Error: out of memory\n";
  std::size_t done = 0;
  while (done < message.size()) {
    const ssize_t put = ::write(STDERR_FILENO, message.data() + done, message.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    done += static_cast<std::size_t>(put);
  }
}

}  // namespace support
