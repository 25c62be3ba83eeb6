/*
 * Turns stat results into a verdict: nothing when there is no objection, otherwise a message
 * naming the path and the reason. No file is opened or examined here, so a verdict is only as good
 * as the descriptor or directory the caller's stat came from. Root and entry checks share one
 * routine and differ in whether a sticky directory is excused. The link check builds on the
 * directory check and adds the link's owner.
 */
#include "cache_trust.hpp"

#include <unistd.h>

#include <fmt/format.h>

namespace ipu_elf::detail {

namespace {

constexpr mode_t others_write = S_IWGRP | S_IWOTH;

// The type is tested too, because the sticky bit restricts renaming and deletion only on
// directories.
bool sticky_directory(const struct stat& info) {
  return S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
}

std::optional<std::string> foreign_owner(const struct stat& info,
                                         const std::filesystem::path& shown) {
  const uid_t me = ::geteuid();
  // A foreign owner is refused whatever the mode says, since an owner can change the mode at will.
  if (info.st_uid == me || info.st_uid == 0) return std::nullopt;
  return fmt::format("{} is owned by uid {}, neither the current user (uid {}) nor root",
                     shown.string(), info.st_uid, me);
}

std::optional<std::string> others_can_write(const struct stat& info,
                                            const std::filesystem::path& shown,
                                            bool sticky_allowed) {
  const mode_t mode = info.st_mode;
  // With sticky_allowed, a directory of mode 01777 passes and one of 0775 does not; without it
  // both are refused.
  if ((mode & others_write) == 0 || (sticky_allowed && sticky_directory(info))) return std::nullopt;
  return fmt::format("{} is writable by users other than its owner (mode {:04o})", shown.string(),
                     mode & 07777);
}

}  // namespace

std::optional<std::string> CacheTrust::root_problem(const struct stat& root,
                                                    const std::filesystem::path& shown) const {
  if (!S_ISDIR(root.st_mode)) return std::string("is not a directory");
  return problem(root, shown, true);
}

std::optional<std::string> CacheTrust::entry_problem(const struct stat& info,
                                                     const std::filesystem::path& shown) const {
  return problem(info, shown, false);
}

std::optional<std::string> CacheTrust::problem(const struct stat& info,
                                               const std::filesystem::path& shown,
                                               bool sticky_allowed) const {
  const mode_t mode = info.st_mode;
  if (kind_ == CacheRootKind::Fallback) {
    if (auto owner = foreign_owner(info, shown)) return owner;
    return others_can_write(info, shown, sticky_allowed);
  }
  if ((mode & S_IWOTH) != 0) {
    return fmt::format("{} is writable by every user (mode {:04o})", shown.string(), mode & 07777);
  }
  // The root always passes this test, as root_group_ is its own group. With a root of group 500,
  // an entry of mode 0775 passes in group 500 and is refused in group 100.
  if ((mode & S_IWGRP) != 0 && info.st_gid != root_group_) {
    return fmt::format("{} is writable by group {}, not the cache root's group {}", shown.string(),
                       info.st_gid, root_group_);
  }
  return std::nullopt;
}

std::optional<std::string> open_to_others(const struct stat& directory,
                                          const std::filesystem::path& shown) {
  if (auto owner = foreign_owner(directory, shown)) return owner;
  return others_can_write(directory, shown, true);
}

std::optional<std::string> planted_link(const struct stat& directory,
                                        const std::filesystem::path& directory_shown,
                                        const struct stat& link,
                                        const std::filesystem::path& link_shown) {
  auto problem = open_to_others(directory, directory_shown);
  // A directory of mode 01777 gets past open_to_others, yet anyone may add a link there, so the
  // link's owner decides. In one of mode 0755 only its owner or root can add links.
  if (!problem && sticky_directory(directory) && (directory.st_mode & others_write) != 0) {
    problem = foreign_owner(link, link_shown);
  }
  if (!problem) return std::nullopt;
  return fmt::format("{} is a symbolic link, not followed: {}", link_shown.string(), *problem);
}

}  // namespace ipu_elf::detail
