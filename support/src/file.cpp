/*
 * Opens, reads and writes whole files through descriptors and makes output directories, with
 * failures returned as IoError. Input passes through open_input, which accepts regular files only,
 * and read_file then collects the bytes under a limit. Output goes through OutputFile, where a
 * write takes effect under the target's name only after commit.
 */
#include "support/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "support/output_file.hpp"

namespace support {

void Descriptor::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<void, IoError> Descriptor::close() {
  // Ownership is given up before closing, so a failed close is not repeated on a number the system
  // may have handed out again. Holding no descriptor counts as success.
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(IoError::last());
  return {};
}

std::expected<struct stat, IoError> Descriptor::status() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return std::unexpected(IoError::last());
  return info;
}

// IoError::wrong_kind compares these words to choose its errno code, so rewording "a directory"
// here would change the code too.
std::string_view kind_of(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "an unknown kind of file";
}

std::expected<Descriptor, IoError> open_input(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO for reading waits for a writer without it.
  // What cannot be opened at all (a socket, ENXIO; a device without its
  // driver) is told by its kind when it is not a regular file.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info {};
  if (!file) {
    // Taken before stat, which may overwrite errno.
    const IoError error = IoError::last();
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
      return std::unexpected(
          IoError::wrong_kind(path.native(), kind_of(info.st_mode), "a regular file"));
    }
    return std::unexpected(error);
  }
  // The open descriptor is checked rather than the path, so the file examined is the one that will
  // be read even if the path is replaced meanwhile.
  if (::fstat(file.get(), &info) != 0) return std::unexpected(IoError::last());
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(
        IoError::wrong_kind(path.native(), kind_of(info.st_mode), "a regular file"));
  }
  return file;
}

std::expected<std::vector<std::uint8_t>, IoError> read_file(const std::filesystem::path& path,
                                                            std::uint64_t limit) {
  auto file = open_input(path);
  if (!file) return std::unexpected(std::move(file.error()));
  struct stat info {};
  if (::fstat(file->get(), &info) != 0) return std::unexpected(IoError::last());
  // The length is known: one past the limit is refused unread.
  const auto length = static_cast<std::uint64_t>(info.st_size);
  if (length > limit) return std::unexpected(IoError::too_large(path.native(), limit));
  std::vector<std::uint8_t> bytes;
  if (length > 0) bytes.reserve(static_cast<std::size_t>(length));
  std::uint8_t chunk[65536];
  while (true) {
    const ssize_t got = ::read(file->get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (got == 0) break;
    const auto count = static_cast<std::size_t>(got);
    // The size seen earlier is only a snapshot, since a file can grow while it is read. The bytes
    // held never exceed the limit, so the subtraction cannot wrap: with a limit of 100 and 60
    // held, a read of 50 is more than the 40 left and is refused.
    if (count > limit - bytes.size()) {
      return std::unexpected(IoError::too_large(path.native(), limit));
    }
    bytes.insert(bytes.end(), chunk, chunk + count);
  }
  return bytes;
}

std::expected<void, IoError> write_file(const std::filesystem::path& path,
                                        std::span<const std::uint8_t> bytes) {
  auto output = OutputFile::create(path);
  if (!output) return std::unexpected(std::move(output.error()));
  // On this early return the destructor of OutputFile removes the temporary, and an existing
  // target stays as it was.
  if (auto written = output->write(bytes); !written) return written;
  return output->commit();
}

std::expected<void, IoError> make_output_directory(const std::filesystem::path& path) {
  // "DIR/" would name what a link at DIR points to.
  std::string name = path.native();
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  struct stat info {};
  // lstat does not follow a link, so a symbolic link here is refused even when it points to a
  // directory.
  if (::lstat(name.c_str(), &info) != 0) {
    if (errno != ENOENT) return std::unexpected(IoError::last());
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) return std::unexpected(IoError(error.value()));
    // Made, or made meanwhile by someone else: what is there now decides.
    if (::lstat(name.c_str(), &info) != 0) return std::unexpected(IoError::last());
  }
  if (!S_ISDIR(info.st_mode)) {
    return std::unexpected(
        IoError::wrong_kind(path.native(), kind_of(info.st_mode), "a directory"));
  }
  return {};
}

}  // namespace support
