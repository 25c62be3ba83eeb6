// The recording's file: a shared mapping of a regular file, grown a
// mebibyte at a time with posix_fallocate first (a full disk is then an
// error here, never a SIGBUS on a store into the mapping), or write(2) for
// anything else.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "ipu_driver/recording.hpp"

namespace ipu_driver {

namespace {

constexpr std::size_t chunk_bytes = std::size_t{1} << 20;

}  // namespace

std::expected<RecordingFile, DriverError> RecordingFile::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(io_error("create recording"));
  struct stat st {};
  // A failed fstat counts as not regular, so that descriptor takes the write(2) path.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  return RecordingFile(fd, regular);
}

// The source keeps fd -1 and no chunk, so its destructor neither unmaps nor closes and its later
// writes return at once.
RecordingFile::RecordingFile(RecordingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      mapped_(other.mapped_),
      error_(other.error_),
      size_(other.size_),
      chunk_(std::exchange(other.chunk_, nullptr)),
      chunk_offset_(other.chunk_offset_),
      chunk_used_(other.chunk_used_) {}

RecordingFile::~RecordingFile() {
  if (chunk_ != nullptr) ::munmap(chunk_, chunk_bytes);
  if (fd_ < 0) return;
  // The blocks allocated beyond the last line go again.
  if (mapped_) (void)::ftruncate(fd_, static_cast<off_t>(size_));
  ::close(fd_);
}

bool RecordingFile::grow() {
  // Offsets run 0, 1048576, 2097152: whole mebibytes, which keeps them page-aligned as mmap
  // requires.
  const std::uint64_t next = chunk_ == nullptr ? 0 : chunk_offset_ + chunk_bytes;
  if (chunk_ != nullptr) {
    ::munmap(chunk_, chunk_bytes);
    // Cleared before the steps that can fail, or the destructor would unmap the old chunk a second
    // time.
    chunk_ = nullptr;
  }
  // posix_fallocate returns its error number rather than setting errno.
  if (const int error = ::posix_fallocate(fd_, static_cast<off_t>(next), chunk_bytes); error != 0) {
    error_ = error;
    return false;
  }
  void* chunk = ::mmap(nullptr, chunk_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_,
                       static_cast<off_t>(next));
  if (chunk == MAP_FAILED) {
    error_ = errno;
    return false;
  }
  chunk_ = static_cast<char*>(chunk);
  chunk_offset_ = next;
  chunk_used_ = 0;
  return true;
}

void RecordingFile::write(std::string_view text) {
  // The first error sticks: later text is dropped, so nothing is written after a gap.
  if (error_ != 0 || fd_ < 0) return;
  if (mapped_) {
    while (!text.empty()) {
      if ((chunk_ == nullptr || chunk_used_ == chunk_bytes) && !grow()) return;
      // Text may straddle chunks: with 1048570 bytes used, 10 bytes go in as 6 here and 4 after
      // the next grow().
      const std::size_t n = std::min(text.size(), chunk_bytes - chunk_used_);
      std::memcpy(chunk_ + chunk_used_, text.data(), n);
      chunk_used_ += n;
      // Counts copied bytes, not allocated ones: the destructor cuts the file back to this size.
      size_ += n;
      text.remove_prefix(n);
    }
    return;
  }
  while (!text.empty()) {
    // May take only part of the text; the loop sends the rest.
    const ssize_t written = ::write(fd_, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return;
    }
    size_ += static_cast<std::uint64_t>(written);
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// write() returns nothing, so a caller learns of a failure here.
std::optional<support::IoError> RecordingFile::error() const {
  if (error_ == 0) return std::nullopt;
  return support::IoError(error_);
}

}  // namespace ipu_driver
