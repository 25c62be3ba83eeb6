// The recording's file: a shared mapping of the temporary file beside the
// recording's path, grown a mebibyte at a time with posix_fallocate first (a
// full disk is then an error here, never a SIGBUS on a store into the
// mapping), or write(2) for a device or a stream written directly. commit()
// renames it over the path.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "ipu_recording/recording_file.hpp"

namespace ipu_recording {

namespace {

constexpr std::size_t chunk_bytes = std::size_t{1} << 20;

}  // namespace

std::expected<RecordingFile, RecordingError> RecordingFile::create(
    const std::filesystem::path& path) {
  auto output = support::OutputFile::create(path);
  if (!output) return std::unexpected(RecordingError::create(output.error()));
  // A stream the process was given (/dev/stdout) may be a regular file too;
  // only a temporary file of our own is mapped.
  struct stat st {};
  const bool mapped =
      output->replaces_target() && ::fstat(output->descriptor(), &st) == 0 && S_ISREG(st.st_mode);
  return RecordingFile(std::move(*output), mapped);
}

RecordingFile::RecordingFile(RecordingFile&& other) noexcept
    : output_(std::move(other.output_)),
      fd_(std::exchange(other.fd_, -1)),
      mapped_(other.mapped_),
      error_(other.error_),
      size_(other.size_),
      chunk_(std::exchange(other.chunk_, nullptr)),
      chunk_offset_(other.chunk_offset_),
      chunk_used_(other.chunk_used_) {}

RecordingFile::~RecordingFile() {
  if (chunk_ != nullptr) ::munmap(chunk_, chunk_bytes);
}

void RecordingFile::settle_mapping() {
  if (chunk_ != nullptr) {
    ::munmap(chunk_, chunk_bytes);
    chunk_ = nullptr;
  }
  // The blocks allocated beyond the last line go again.
  if (mapped_ && error_ == 0 && ::ftruncate(fd_, static_cast<off_t>(size_)) != 0) error_ = errno;
}

std::expected<void, support::IoError> RecordingFile::commit() {
  if (fd_ < 0) return std::unexpected(support::IoError(EBADF));
  settle_mapping();
  fd_ = -1;
  if (error_ != 0) {
    // What could not be written to its end is not left at the path.
    support::OutputFile discarded = std::move(output_);
    return std::unexpected(support::IoError(error_));
  }
  return output_.commit();
}

bool RecordingFile::grow() {
  const std::uint64_t next = chunk_ == nullptr ? 0 : chunk_offset_ + chunk_bytes;
  if (chunk_ != nullptr) {
    ::munmap(chunk_, chunk_bytes);
    chunk_ = nullptr;
  }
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
  if (error_ != 0 || fd_ < 0) return;
  if (mapped_) {
    while (!text.empty()) {
      if ((chunk_ == nullptr || chunk_used_ == chunk_bytes) && !grow()) return;
      const std::size_t n = std::min(text.size(), chunk_bytes - chunk_used_);
      std::memcpy(chunk_ + chunk_used_, text.data(), n);
      chunk_used_ += n;
      size_ += n;
      text.remove_prefix(n);
    }
    return;
  }
  while (!text.empty()) {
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

std::optional<support::IoError> RecordingFile::error() const {
  if (error_ == 0) return std::nullopt;
  return support::IoError(error_);
}

}  // namespace ipu_recording
