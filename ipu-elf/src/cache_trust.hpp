#pragma once
// Which kernel cache entries may be taken as hits. The cache key is computed
// from public inputs, so whoever can create an entry directory before us can
// plant an object there that passes inspection and is linked into every tile.
// An entry is therefore used only when nobody but those we trust could have
// written it or the directories above it, up to the cache root:
//
//   a fallback root (XDG_CACHE_HOME, HOME or the temporary directory, shared
//   with other users on the same machine): everything is owned by the current
//   user or by root and writable by no one else; a directory writable by
//   others counts as writable by no one else only with its sticky bit set,
//   since nobody can then replace what its owner put there;
//
//   a root named by IPU_KERNEL_CACHE (a team's shared cache): everything,
//   whoever owns it, is writable by no one but its owner and the root's group.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "support/error.hpp"

namespace ipu_elf::detail {

enum class CacheRootKind { Fallback, Named };

// The rules above for one root.
class CacheTrust {
 public:
  CacheTrust(std::filesystem::path root, CacheRootKind kind);

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] CacheRootKind kind() const { return kind_; }

  // Why the root itself may not be trusted; nothing when it may, or when it
  // does not exist yet (then `exists()` is false).
  [[nodiscard]] std::optional<std::string> root_problem();
  [[nodiscard]] bool exists() const { return exists_; }
  [[nodiscard]] bool is_directory() const { return directory_; }

  // Why this path below the root (a directory or a file) may not be trusted;
  // nothing when it may. A path that cannot be examined is not trusted.
  [[nodiscard]] std::optional<std::string> problem(const std::filesystem::path& path) const;

 private:
  std::filesystem::path root_;
  CacheRootKind kind_;
  bool exists_ = false;
  bool directory_ = false;
  gid_t root_group_ = 0;
};

// Creates `directory` and its missing ancestors with mode 0700 (a fallback
// root, where nothing of ours should be open to other users).
[[nodiscard]] std::expected<void, support::IoError> create_private_directories(
    const std::filesystem::path& directory);

}  // namespace ipu_elf::detail
