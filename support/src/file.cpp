#include "support/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace support {

namespace {

// Closes the descriptor on every path; a close failure after a complete read
// cannot lose data, so it is not reported.
struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<std::vector<std::uint8_t>, IoError> read_file(const std::filesystem::path& path,
                                                            std::uint64_t limit) {
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(IoError::last());
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return std::unexpected(IoError::last());
  if (S_ISDIR(info.st_mode)) return std::unexpected(IoError(EISDIR));
  // A regular file's length is known: one past the limit is refused unread.
  // Other files (pipes, devices) tell nothing and are read until they end.
  const auto length = static_cast<std::uint64_t>(info.st_size);
  if (S_ISREG(info.st_mode) && length > limit) {
    return std::unexpected(IoError::too_large(path.native(), limit));
  }
  std::vector<std::uint8_t> bytes;
  if (length > 0) bytes.reserve(static_cast<std::size_t>(length));
  std::uint8_t chunk[65536];
  while (true) {
    const ssize_t got = ::read(file.fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (got == 0) break;
    const auto count = static_cast<std::size_t>(got);
    if (count > limit - bytes.size()) {
      return std::unexpected(IoError::too_large(path.native(), limit));
    }
    bytes.insert(bytes.end(), chunk, chunk + count);
  }
  return bytes;
}

std::expected<void, IoError> write_file(const std::filesystem::path& path,
                                        std::span<const std::uint8_t> bytes) {
  FileDescriptor file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (file.fd < 0) return std::unexpected(IoError::last());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(file.fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    done += static_cast<std::size_t>(put);
  }
  const int fd = file.fd;
  file.fd = -1;
  if (::close(fd) != 0) return std::unexpected(IoError::last());
  return {};
}

}  // namespace support
