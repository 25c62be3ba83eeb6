/*
 * Writes output so that a regular target shows either its old content or the complete new one.
 * create() takes one of three routes: a stream name gets a duplicated descriptor, a character
 * device is opened in place, and a regular file, a link or a free name gets a temporary in the
 * same directory. write() appends to whichever was opened, and commit() finishes by syncing,
 * closing and renaming the temporary over the target. Without a successful commit(), destruction
 * removes the temporary; the slot registers it for removal by the stop signal handler as well.
 */
#include "support/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>

#include "support/file.hpp"
#include "support/fresh_name.hpp"
#include "temporaries.hpp"

namespace support {

namespace {

// The descriptor a stream name stands for: /dev/stdout, /dev/stderr,
// /dev/fd/N and /proc/self/fd/N; -1 for any other path.
int stream_descriptor(const std::string& path) {
  if (path == "/dev/stdout") return STDOUT_FILENO;
  if (path == "/dev/stderr") return STDERR_FILENO;
  for (const std::string_view prefix :
       {std::string_view("/dev/fd/"), std::string_view("/proc/self/fd/")}) {
    if (!path.starts_with(prefix) || path.size() == prefix.size()) continue;
    int fd = -1;
    const char* begin = path.data() + prefix.size();
    const char* end = path.data() + path.size();
    const auto [stop, ec] = std::from_chars(begin, end, fd);
    // The whole rest must be a number: "/dev/fd/3" gives 3, while "/dev/fd/3x" stops before the
    // end and counts as an ordinary path.
    if (ec == std::errc{} && stop == end && fd >= 0) return fd;
  }
  return -1;
}

std::expected<void, IoError> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // A write may take fewer bytes than offered, so the loop continues from what was accepted.
    const ssize_t put = ::write(fd, data + done, size - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    done += static_cast<std::size_t>(put);
  }
  return {};
}

void on_stop_signal(int signal) {
  // The handler can interrupt code between a failed call and its look at errno, so the value is
  // put back after the unlinking.
  const int saved = errno;
  temporaries::unlink_all();
  errno = saved;
  // The default action again, then the signal once more: the process ends
  // as the signal would have ended it.
  (void)std::signal(signal, SIG_DFL);
  (void)::raise(signal);
}

}  // namespace

std::expected<OutputFile, IoError> OutputFile::create(const std::filesystem::path& target,
                                                      Options options) {
  OutputFile output;
  if (const int stream = stream_descriptor(target.string()); stream >= 0) {
    // A duplicate, so that closing the output leaves the process's own stream open.
    output.file_ = Descriptor(::fcntl(stream, F_DUPFD_CLOEXEC, 0));
    if (!output.file_) return std::unexpected(IoError::last());
    return output;
  }

  const std::filesystem::path name = target.filename();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(IoError::wrong_kind(target.native(), "a directory", "a regular file"));
  }
  const std::filesystem::path directory =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  // Later calls work relative to this handle, so check, creation, rename and removal all happen in
  // one directory even if its path is renamed meanwhile.
  output.directory_ = Descriptor(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!output.directory_) return std::unexpected(IoError::last());
  output.name_ = name.native();

  struct stat info {};
  // A link is seen as itself, and the rename in commit() will replace the link, not the file it
  // points to.
  if (::fstatat(output.directory_.get(), output.name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return std::unexpected(IoError::last());
    // A free name is treated like a regular file and takes the temporary route.
    info.st_mode = S_IFREG;
  }
  if (S_ISCHR(info.st_mode)) {
    // Opened without waiting and without following a link that took its
    // place meanwhile, then checked again: only a character device is
    // written into.
    output.file_ = Descriptor(::openat(output.directory_.get(), output.name_.c_str(),
                                       O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!output.file_) return std::unexpected(IoError::last());
    if (::fstat(output.file_.get(), &info) != 0) return std::unexpected(IoError::last());
    if (!S_ISCHR(info.st_mode)) {
      return std::unexpected(
          IoError::wrong_kind(target.native(), kind_of(info.st_mode), "a regular file"));
    }
    // Non-blocking mode was meant for the open alone; left on, a busy device could fail a write
    // with EAGAIN, which write_all returns as an error.
    const int flags = ::fcntl(output.file_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(output.file_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return std::unexpected(IoError::last());
    }
    return output;
  }
  if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) {
    return std::unexpected(
        IoError::wrong_kind(target.native(), kind_of(info.st_mode), "a regular file"));
  }

  // A long name is cut in the temporary's, which must fit NAME_MAX too.
  const std::string stem = output.name_.substr(0, 200);
  for (int attempt = 0; attempt < fresh_name_attempts; ++attempt) {
    // At most 1 + 200 + 1 bytes of prefix and 6 random letters make 208, below the usual NAME_MAX
    // of 255.
    std::string temporary = fresh_name("." + stem + ".");
    const int fd = ::openat(output.directory_.get(), temporary.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(IoError::last());
    }
    output.file_ = Descriptor(fd);
    output.temporary_ = std::move(temporary);
    output.slot_ = temporaries::add(output.directory_.get(), output.temporary_);
    // The mode given to openat is reduced by the umask: 0666 under umask 022 becomes 0644. fchmod
    // ignores the umask and sets the bits as asked.
    if (options.exact_mode && ::fchmod(fd, options.mode) != 0) {
      const IoError error = IoError::last();
      output.discard();
      return std::unexpected(error);
    }
    return output;
  }
  return std::unexpected(IoError(EEXIST));
}

// A moved-from string need not be empty, so the exchange makes it so; otherwise the destructor of
// `other` could unlink the temporary now owned here.
OutputFile::OutputFile(OutputFile&& other) noexcept
    : directory_(std::move(other.directory_)),
      file_(std::move(other.file_)),
      name_(std::move(other.name_)),
      temporary_(std::exchange(other.temporary_, std::string())),
      slot_(std::exchange(other.slot_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    // Runs before directory_ is replaced, because the old temporary has to be unlinked through the
    // old directory.
    discard();
    directory_ = std::move(other.directory_);
    file_ = std::move(other.file_);
    name_ = std::move(other.name_);
    temporary_ = std::exchange(other.temporary_, std::string());
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

OutputFile::~OutputFile() { discard(); }

// Drops unfinished output and leaves the target untouched. Streams and devices have no temporary
// and are only closed. The slot is given up after the unlink, so a stop signal in between still
// finds the name registered.
void OutputFile::discard() {
  file_.reset();
  if (!temporary_.empty() && directory_) {
    (void)::unlinkat(directory_.get(), temporary_.c_str(), 0);
  }
  temporary_.clear();
  temporaries::remove(std::exchange(slot_, -1));
}

std::expected<void, IoError> OutputFile::write(std::span<const std::uint8_t> bytes) {
  if (!file_) return std::unexpected(IoError(EBADF));
  return write_all(file_.get(), bytes.data(), bytes.size());
}

std::expected<void, IoError> OutputFile::write(std::string_view text) {
  return write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::expected<void, IoError> OutputFile::commit() {
  if (!file_) return std::unexpected(IoError(EBADF));
  // The error is captured before discard(), whose own calls may change errno.
  auto fail = [&] {
    const IoError error = IoError::last();
    discard();
    return std::unexpected(error);
  };
  // Bytes for a stream or device have already gone out, so closing is all that remains.
  if (temporary_.empty()) {
    if (::close(file_.release()) != 0) return fail();
    return {};
  }
  // On the disk before the rename, so that a crash after it cannot leave an
  // empty file where the old one was.
  if (::fsync(file_.get()) != 0) return fail();
  // Closed before the rename, so an error reported by close still leaves the old target in place.
  if (::close(file_.release()) != 0) return fail();
  if (::renameat(directory_.get(), temporary_.c_str(), directory_.get(), name_.c_str()) != 0) {
    return fail();
  }
  // The temporary's name no longer exists after the rename; clearing it keeps the destructor from
  // unlinking whatever may take that name later.
  temporary_.clear();
  temporaries::remove(std::exchange(slot_, -1));
  return {};
}

void remove_temporaries_on_stop_signals() {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    // Only a signal still at its default action gets the handler, so one that is ignored, as
    // SIGHUP is under nohup, stays ignored.
    if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(signal, &action, nullptr);
  }
}

}  // namespace support
