#pragma once
// Which kernel cache entries may be taken as hits. The cache key is computed
// from public inputs, so whoever can create an entry directory before us can
// plant an object there that passes inspection and is linked into every tile.
// An entry is therefore used only when nobody but those we trust could have
// written the root, the entry directory or the entry's files:
//
//   a fallback root (XDG_CACHE_HOME, HOME or the temporary directory, shared
//   with other users on the same machine): everything is owned by the current
//   user or by root and writable by no one else; the root alone may be
//   writable by others when its sticky bit is set, since nobody can then
//   replace what its owner put there, but an entry never;
//
//   a root named by IPU_KERNEL_CACHE (a team's shared cache): everything,
//   whoever owns it, is writable by no one but its owner and the root's group.
//
// Each is judged on what an open descriptor shows (fstat), and everything
// after that happens relative to the descriptor, so a directory renamed or
// swapped after the judgement changes nothing. The directories above a root
// are not judged, but the way down to it follows no symbolic link another
// user could have planted (cache_root.hpp), and under a fallback root no
// directory is created where another user could have put something first.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace ipu_elf::detail {

enum class CacheRootKind { Fallback, Named };

// The rules above for one root, once its descriptor has been examined.
class CacheTrust {
 public:
  CacheTrust(CacheRootKind kind, const struct stat& root) : kind_(kind), root_group_(root.st_gid) {}

  [[nodiscard]] CacheRootKind kind() const { return kind_; }

  // Why the root may not be trusted; nothing when it may. `shown` names it.
  [[nodiscard]] std::optional<std::string> root_problem(const struct stat& root,
                                                        const std::filesystem::path& shown) const;
  // Why an entry directory or an entry file may not be trusted.
  [[nodiscard]] std::optional<std::string> entry_problem(const struct stat& info,
                                                         const std::filesystem::path& shown) const;

 private:
  [[nodiscard]] std::optional<std::string> problem(const struct stat& info,
                                                   const std::filesystem::path& shown,
                                                   bool sticky_allowed) const;

  CacheRootKind kind_;
  gid_t root_group_;
};

// Why another user could have put something into `directory` (owned by
// someone else, or writable by others without the sticky bit): nothing of
// ours is created there and no link found there is followed. `shown` names it.
[[nodiscard]] std::optional<std::string> open_to_others(const struct stat& directory,
                                                        const std::filesystem::path& shown);

// Why a link `link` in `directory` may have been planted by another user:
// the directory is open to others, or it is sticky and the link is not ours.
[[nodiscard]] std::optional<std::string> planted_link(const struct stat& directory,
                                                      const std::filesystem::path& directory_shown,
                                                      const struct stat& link,
                                                      const std::filesystem::path& link_shown);

}  // namespace ipu_elf::detail
