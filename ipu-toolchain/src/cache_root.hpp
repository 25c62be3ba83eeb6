#pragma once
// Opening a kernel cache root. The path is walked one component at a time
// from / (or from the working directory for a relative path), each opened
// relative to the directory before it without following a link, so the
// directory finally held is the one that was examined on the way. A
// symbolic link on the way is followed only where no other user could have
// planted it (cache_trust.hpp); under a fallback root a missing directory is
// created, with mode 0700, only where no other user could have put something
// first. A root named by IPU_KERNEL_CACHE is created with the umask's mode
// wherever its path says, as the operator chose that path.

#include <filesystem>
#include <optional>
#include <string>

#include "cache_directory.hpp"
#include "cache_trust.hpp"
#include "support/error.hpp"

namespace ipu_elf::detail {

// A root held open and examined.
struct OpenRoot {
  Directory directory;
  CacheTrust trust;
};

struct RootOpening {
  enum class Outcome {
    Opened,     // `root` is set and may be trusted
    Absent,     // a directory on the way does not exist (and none was to be made)
    Untrusted,  // `reason` says why the root may not be used
    Failed,     // `error` stopped the walk; `reason` says where, for a warning
  };
  Outcome outcome = Outcome::Absent;
  std::optional<OpenRoot> root{};
  std::string reason{};
  support::IoError error{0};
};

// `root.path` opened as a root of `kind`; with `create`, the missing
// directories on the way are made. `root.shown` names the root itself in
// messages.
[[nodiscard]] RootOpening open_cache_root(const NamedPath& root, CacheRootKind kind, bool create);

}  // namespace ipu_elf::detail
