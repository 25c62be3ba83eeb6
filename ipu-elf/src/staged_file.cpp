#include "staged_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include <fmt/format.h>

namespace ipu_elf {

namespace {

// Unique among the processes sharing a cache: the process id tells processes
// apart, the counter the files of one process. The name keeps the final
// extension, since a compiler may choose its output format by it
// ("kernel.gp" is staged as ".kernel.1234.0.tmp.gp").
std::filesystem::path temporary_name(const std::filesystem::path& final_path) {
  static std::atomic<unsigned> counter{0};
  return final_path.parent_path() / fmt::format(".{}.{}.{}.tmp{}", final_path.stem().string(),
                                                ::getpid(), counter++,
                                                final_path.extension().string());
}

}  // namespace

StagedFile::StagedFile(std::filesystem::path final_path, bool private_file)
    : final_(std::move(final_path)), temporary_(temporary_name(final_)), private_(private_file) {}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(temporary_.c_str());
}

std::expected<int, support::IoError> StagedFile::open() {
  fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) return std::unexpected(support::IoError::last());
  return fd_;
}

std::expected<void, support::IoError> StagedFile::commit() {
  if (fd_ >= 0) {
    const int fd = fd_;
    fd_ = -1;
    // A failed close can mean lost writes, so it fails the file.
    if (::close(fd) != 0) return std::unexpected(support::IoError::last());
  }
  if (private_) {
    struct stat info {};
    if (::stat(temporary_.c_str(), &info) != 0) return std::unexpected(support::IoError::last());
    if (::chmod(temporary_.c_str(), info.st_mode & 0755) != 0) {
      return std::unexpected(support::IoError::last());
    }
  }
  if (std::rename(temporary_.c_str(), final_.c_str()) != 0) {
    return std::unexpected(support::IoError::last());
  }
  committed_ = true;
  return {};
}

}  // namespace ipu_elf
