/*
 * Wraps file system calls so that work below an opened directory goes by descriptor and name, and
 * stays in that directory even if its path is renamed meanwhile. Directory::open follows a path
 * once; the other lookups start from a Directory's descriptor, and the opens among them refuse a
 * link as the last component. Failed calls come back as an IoError, except in the removals, which
 * do what they can and report nothing.
 */
#include "cache_directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

namespace ipu_elf::detail {

namespace {

// A directory looked up in, made in and renamed in, but never listed or
// changed itself: O_PATH needs no read permission (search permission is
// what the lookups below need), as the stat of a path needs none.
constexpr int kLookupFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
// A directory of our own, listed and changed too.
constexpr int kOwnFlags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;

// The system calls want a terminating NUL, which a string_view need not have. The temporary lives
// to the end of the full expression, long enough for the call that uses its c_str().
std::string component(std::string_view name) { return std::string(name); }

}  // namespace

// Meant for a File from open_regular, which records the status used here. The recorded size only
// refuses early and reserves room; the loop reads on to the end of the file whatever it said.
std::expected<std::vector<std::uint8_t>, support::IoError> File::read_all(
    std::uint64_t limit, std::string_view shown) const {
  const auto length = static_cast<std::uint64_t>(opened_as_.st_size);
  if (length > limit) return std::unexpected(support::IoError::too_large(shown, limit));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(length));
  std::uint8_t chunk[65536];
  while (true) {
    const ssize_t got = ::read(fd(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(support::IoError::last());
    }
    if (got == 0) break;
    // bytes never holds more than limit, so the subtraction below cannot wrap: with a limit of
    // 100000 and 65536 bytes read, 34464 are left and a chunk of 40000 is refused.
    const auto count = static_cast<std::size_t>(got);
    // A file that grows while it is read still stops at the limit.
    if (count > limit - bytes.size()) {
      return std::unexpected(support::IoError::too_large(shown, limit));
    }
    bytes.insert(bytes.end(), chunk, chunk + count);
  }
  return bytes;
}

std::expected<void, support::IoError> File::set_mode(mode_t mode) const {
  if (::fchmod(fd(), mode) != 0) return std::unexpected(support::IoError::last());
  return {};
}

std::expected<Directory, support::IoError> Directory::open(const NamedPath& named) {
  const int fd = ::open(named.path.c_str(), kLookupFlags);
  if (fd < 0) return std::unexpected(support::IoError::last());
  return Directory(Descriptor(fd), named.shown);
}

std::expected<Directory, support::IoError> Directory::duplicate() const {
  const int fd = ::fcntl(this->fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(support::IoError::last());
  return Directory(Descriptor(fd), shown_);
}

std::expected<Directory, support::IoError> Directory::open_directory(std::string_view name) const {
  // With O_PATH a link would be opened itself, were it not for O_DIRECTORY,
  // which makes it ENOTDIR.
  const int fd = ::openat(this->fd(), component(name).c_str(), kLookupFlags | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(support::IoError::last());
  return Directory(Descriptor(fd), shown_ / name);
}

// Opened for reading, as set_mode and remove_contents require: fchmod and a listing both fail on
// an O_PATH descriptor.
std::expected<Directory, support::IoError> Directory::open_own_directory(
    std::string_view name) const {
  const int fd = ::openat(this->fd(), component(name).c_str(), kOwnFlags | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(support::IoError::last());
  return Directory(Descriptor(fd), shown_ / name);
}

std::expected<struct stat, support::IoError> Directory::status_of(std::string_view name) const {
  struct stat info {};
  if (::fstatat(fd(), component(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(support::IoError::last());
  }
  return info;
}

std::expected<std::string, support::IoError> Directory::link_target(std::string_view name) const {
  // readlinkat does not say when it cut the text short, so a completely filled buffer counts as
  // cut: a target of 256 bytes is read again with room for 512. A target that fills even 65536
  // gives ENAMETOOLONG.
  std::string target(256, '\0');
  while (true) {
    const ssize_t got = ::readlinkat(fd(), component(name).c_str(), target.data(), target.size());
    if (got < 0) return std::unexpected(support::IoError::last());
    if (static_cast<std::size_t>(got) < target.size()) {
      target.resize(static_cast<std::size_t>(got));
      return target;
    }
    // Possibly cut short: try again with more room.
    if (target.size() >= 65536) return std::unexpected(support::IoError(ENAMETOOLONG));
    target.resize(target.size() * 2);
  }
}

std::expected<File, support::IoError> Directory::open_regular(std::string_view name) const {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. The type is checked on the open
  // descriptor, so the file judged is the file read later, even if the name has been given to
  // another.
  const int fd =
      ::openat(this->fd(), component(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(support::IoError::last());
  File file{Descriptor(fd)};
  const auto info = file.status();
  if (!info) return std::unexpected(info.error());
  if (!S_ISREG(info->st_mode)) return std::unexpected(support::IoError(EINVAL));
  file.set_opened_as(*info);
  return file;
}

std::expected<File, support::IoError> Directory::create_file(std::string_view name,
                                                             mode_t mode) const {
  // O_EXCL makes an existing name, even a dangling link, an EEXIST error, so a file returned here
  // was made by this call.
  const int fd = ::openat(this->fd(), component(name).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(support::IoError::last());
  return File(Descriptor(fd));
}

std::expected<void, support::IoError> Directory::make_directory(std::string_view name,
                                                                mode_t mode) const {
  if (::mkdirat(fd(), component(name).c_str(), mode) != 0) {
    return std::unexpected(support::IoError::last());
  }
  return {};
}

// Both directories must be on one file system (EXDEV otherwise). An existing file at to_name is
// replaced, but a directory can only take the place of an empty one.
std::expected<void, support::IoError> Directory::rename(std::string_view name, const Directory& to,
                                                        std::string_view to_name) const {
  if (::renameat(fd(), component(name).c_str(), to.fd(), component(to_name).c_str()) != 0) {
    return std::unexpected(support::IoError::last());
  }
  return {};
}

std::expected<void, support::IoError> Directory::set_mode(mode_t mode) const {
  if (::fchmod(fd(), mode) != 0) return std::unexpected(support::IoError::last());
  return {};
}

void Directory::remove_contents() const {
  // fdopendir takes the descriptor it is given, so it reads from a copy.
  const int copy = ::fcntl(fd(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    ::close(copy);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : names) {
    // Linux answers EISDIR for a directory, which is emptied first and then removed; after other
    // failures the entry is left where it is. A link is unlinked itself, not followed.
    if (::unlinkat(fd(), name.c_str(), 0) == 0 || errno != EISDIR) continue;
    if (auto below = open_own_directory(name)) {
      const auto which = below->status();
      below->remove_contents();
      if (which) remove_directory(name, *which);
    }
  }
}

// `which` is the status taken from the open directory: if the name has come to mean another one
// since, that one is left alone. A directory that is not empty stays too.
void Directory::remove_directory(std::string_view name, const struct stat& which) const {
  const auto now = status_of(name);
  if (now && same_file(*now, which)) ::unlinkat(fd(), component(name).c_str(), AT_REMOVEDIR);
}

// /proc/self is the process that resolves the path, so a tool must hold this descriptor under the
// same number: 7 and "kernel.gp" give /proc/self/fd/7/kernel.gp.
std::string Directory::inherited_path(std::string_view name) const {
  return fmt::format("/proc/self/fd/{}/{}", fd(), name);
}

// Inode numbers are unique only within one file system, hence the device.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

mode_t current_umask() {
  // umask tells the old mask only while setting a new one, so the old one is put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace ipu_elf::detail
