#pragma once
// Directories and files of the kernel cache reached through descriptors.
// Once a directory has been opened and its owner and mode judged, every
// later step (a lookup, a read, a new file, a rename) is relative to that
// descriptor, so nobody who can rename the directories above it can make a
// later step land somewhere else. Names are single components and are never
// followed when they are symbolic links.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/descriptor.hpp"
#include "support/error.hpp"

namespace ipu_elf::detail {

using support::Descriptor;

// An open file.
class File {
 public:
  explicit File(Descriptor descriptor) : descriptor_(std::move(descriptor)) {}

  [[nodiscard]] int fd() const { return descriptor_.get(); }
  [[nodiscard]] std::expected<struct stat, support::IoError> status() const {
    return descriptor_.status();
  }
  // What the file was when it was opened, for a file from open_regular.
  [[nodiscard]] const struct stat& opened_as() const { return opened_as_; }
  void set_opened_as(const struct stat& info) { opened_as_ = info; }
  // The whole content of a file from open_regular, at most `limit` bytes;
  // `shown` names the file in the error past the limit.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, support::IoError> read_all(
      std::uint64_t limit, std::string_view shown) const;
  // Sets the permission bits, whoever made the file.
  [[nodiscard]] std::expected<void, support::IoError> set_mode(mode_t mode) const;
  [[nodiscard]] std::expected<void, support::IoError> close() { return descriptor_.close(); }

 private:
  Descriptor descriptor_;
  struct stat opened_as_ {};
};

// A directory to open and the name messages give it, which differ where the
// operator named it relatively ("" is shown as the working directory it
// is). Only `path` is ever opened.
struct NamedPath {
  std::filesystem::path path;
  std::filesystem::path shown;
};

// An open directory and the path it was reached by, which is used in
// messages only and never opened again.
class Directory {
 public:
  Directory(Descriptor descriptor, std::filesystem::path shown)
      : descriptor_(std::move(descriptor)), shown_(std::move(shown)) {}

  // `named.path` as the kernel resolves it, links followed, for a directory
  // the operator chose (/, the working directory, the temporary directory);
  // `named.shown` names it in messages.
  [[nodiscard]] static std::expected<Directory, support::IoError> open(const NamedPath& named);
  // Another descriptor for the same directory.
  [[nodiscard]] std::expected<Directory, support::IoError> duplicate() const;

  [[nodiscard]] int fd() const { return descriptor_.get(); }
  [[nodiscard]] const std::filesystem::path& shown() const { return shown_; }
  [[nodiscard]] std::expected<struct stat, support::IoError> status() const {
    return descriptor_.status();
  }

  // The subdirectory `name`, to look up, make and rename in; ENOTDIR (or
  // ELOOP) when it is a link or no directory. Opening it never blocks,
  // whatever it is, and needs no read permission.
  [[nodiscard]] std::expected<Directory, support::IoError> open_directory(
      std::string_view name) const;
  // The same for a directory of our own that is also listed or changed
  // (remove_contents, set_mode).
  [[nodiscard]] std::expected<Directory, support::IoError> open_own_directory(
      std::string_view name) const;
  // What `name` itself is, a link not followed.
  [[nodiscard]] std::expected<struct stat, support::IoError> status_of(std::string_view name) const;
  // A link's target.
  [[nodiscard]] std::expected<std::string, support::IoError> link_target(
      std::string_view name) const;
  // `name` opened for reading when it is a regular file; ELOOP for a link,
  // EINVAL for anything else that is no regular file (a FIFO is not waited
  // on). The file is read as it was opened, without O_NONBLOCK's effect,
  // which regular files do not have.
  [[nodiscard]] std::expected<File, support::IoError> open_regular(std::string_view name) const;
  // A new file `name`, made here and nowhere else (EEXIST when the name is taken).
  [[nodiscard]] std::expected<File, support::IoError> create_file(std::string_view name,
                                                                  mode_t mode) const;
  [[nodiscard]] std::expected<void, support::IoError> make_directory(std::string_view name,
                                                                     mode_t mode) const;
  // Renames `name` here to `to_name` in `to`, replacing a file there.
  [[nodiscard]] std::expected<void, support::IoError> rename(std::string_view name,
                                                             const Directory& to,
                                                             std::string_view to_name) const;
  [[nodiscard]] std::expected<void, support::IoError> set_mode(mode_t mode) const;
  // Removes everything below this directory, never following a link: for
  // directories of our own only.
  void remove_contents() const;
  // Removes the empty directory `name` when it is still `which`.
  void remove_directory(std::string_view name, const struct stat& which) const;

  // A path by which another process reaches `name` in this directory: the
  // directory itself, through the descriptor that process inherits under
  // the same number, however the path it was opened by is changed meanwhile.
  [[nodiscard]] std::string inherited_path(std::string_view name) const;

 private:
  Descriptor descriptor_;
  std::filesystem::path shown_;
};

// Whether two stat results name the same file.
[[nodiscard]] bool same_file(const struct stat& a, const struct stat& b);

// The umask, which the process has no way to read without setting it.
[[nodiscard]] mode_t current_umask();

}  // namespace ipu_elf::detail
