#include "support/stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

namespace support {

namespace {

// The first failure of each stream that had one.
struct Failures {
  std::mutex mutex;
  std::vector<std::pair<std::FILE*, int>> first;

  void note(std::FILE* stream, int code) {
    const std::lock_guard lock(mutex);
    for (const auto& [seen, _] : first) {
      if (seen == stream) return;
    }
    first.emplace_back(stream, code);
  }
  // Takes the stream's failure out, so that a stream reused under the same
  // address starts clean.
  int take(std::FILE* stream) {
    const std::lock_guard lock(mutex);
    for (auto it = first.begin(); it != first.end(); ++it) {
      if (it->first == stream) {
        const int code = it->second;
        first.erase(it);
        return code;
      }
    }
    return 0;
  }
};

Failures& failures() {
  static Failures instance;
  return instance;
}

void note_failure(std::FILE* stream) noexcept {
  const int code = errno != 0 ? errno : EIO;
  try {
    failures().note(stream, code);
  } catch (...) {
    // Out of memory while noting it: the stream's error flag still tells.
  }
}

}  // namespace

void put(std::FILE* stream, std::string_view text) noexcept {
  if (text.empty()) return;
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) note_failure(stream);
}

void flush(std::FILE* stream) noexcept {
  errno = 0;
  if (std::fflush(stream) != 0) note_failure(stream);
}

std::expected<void, AnyError> finish(std::FILE* stream, std::string_view name) {
  errno = 0;
  const bool flushed = std::fflush(stream) == 0;
  const int flush_code = errno != 0 ? errno : EIO;
  const int earlier = failures().take(stream);
  if (flushed && earlier == 0 && std::ferror(stream) == 0) return {};
  // stdio drops a buffer it could not write and the error flag stays; the
  // first reason is the one to give.
  const int code = earlier != 0 ? earlier : !flushed ? flush_code : EIO;
  std::clearerr(stream);
  return std::unexpected(AnyError(IoError(code)).context(fmt::format("write {}", name)));
}

void hold_standard_descriptors() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open returns the lowest free number: this one.
    const int held = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (held >= 0 && held != fd) ::close(held);
    if (held == fd) {
      // Close-on-exec off again: a child is given the same standard
      // descriptors.
      (void)::fcntl(fd, F_SETFD, 0);
    }
  }
}

}  // namespace support
