/*
 * Judges by ownership and mode bits whether a cache root and the paths below it could have been
 * written by others, and creates private directories. root_problem must run before problem is
 * asked about entries, because it records the root's group, which the rules for a named root
 * compare against. Both return a message for the log when they object.
 */
#include "cache_trust.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace ipu_elf::detail {

namespace {

constexpr mode_t others_write = S_IWGRP | S_IWOTH;

// The file the path names, links followed: what would be opened.
std::expected<struct stat, support::IoError> examine(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(support::IoError::last());
  return info;
}

bool sticky_directory(const struct stat& info) {
  return S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
}

}  // namespace

// An empty root becomes ".", since stat on an empty path fails and the current directory would
// look absent.
CacheTrust::CacheTrust(std::filesystem::path root, CacheRootKind kind)
    : root_(root.empty() ? std::filesystem::path(".") : std::move(root)), kind_(kind) {}

std::optional<std::string> CacheTrust::root_problem() {
  const auto info = examine(root_);
  if (!info) {
    exists_ = false;
    // Only a missing root is acceptable here, because the caller may still create it; other
    // failures, such as EACCES, are reported as a problem.
    if (info.error().code() == ENOENT) return std::nullopt;
    return fmt::format("cannot be examined: {}", info.error().display());
  }
  exists_ = true;
  directory_ = S_ISDIR(info->st_mode);
  if (!directory_) return std::string("is not a directory");
  // Must be stored before the call below, which compares the root's own group with it; a named
  // root with mode 0775 passes that way.
  root_group_ = info->st_gid;
  return problem(root_);
}

std::optional<std::string> CacheTrust::problem(const std::filesystem::path& path) const {
  const auto info = examine(path);
  if (!info) return fmt::format("{} cannot be examined: {}", path.string(), info.error().display());
  const mode_t mode = info->st_mode;
  if (kind_ == CacheRootKind::Fallback) {
    const uid_t me = ::geteuid();
    if (info->st_uid != me && info->st_uid != 0) {
      return fmt::format("{} is owned by uid {}, neither the current user (uid {}) nor root",
                         path.string(), info->st_uid, me);
    }
    // A directory with mode 1777 passes, one with 0775 does not. The sticky bit excuses
    // directories only, so a group-writable file is refused whatever its other bits.
    if ((mode & others_write) != 0 && !sticky_directory(*info)) {
      return fmt::format("{} is writable by users other than its owner (mode {:04o})",
                         path.string(), mode & 07777);
    }
    return std::nullopt;
  }
  if ((mode & S_IWOTH) != 0) {
    return fmt::format("{} is writable by every user (mode {:04o})", path.string(), mode & 07777);
  }
  if ((mode & S_IWGRP) != 0 && info->st_gid != root_group_) {
    return fmt::format("{} is writable by group {}, not the cache root's group {}", path.string(),
                       info->st_gid, root_group_);
  }
  return std::nullopt;
}

std::expected<void, support::IoError> create_private_directories(
    const std::filesystem::path& directory) {
  std::filesystem::path partial;
  for (const std::filesystem::path& part : directory) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    // Saved at once, because the stat below may overwrite errno and the caller should see why
    // mkdir failed.
    const int code = errno;
    // An existing component is judged by the trust rules, not here (a
    // read-only file system may say EROFS rather than EEXIST for it).
    struct stat info {};
    if (::stat(partial.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    return std::unexpected(support::IoError(code));
  }
  return {};
}

}  // namespace ipu_elf::detail
