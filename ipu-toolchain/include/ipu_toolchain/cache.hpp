#pragma once
// The kernel artifact cache: where entries live and what names them.
//
// An entry is the directory ROOT/KEY holding "kernel.gp", "kernel.o" and
// "kernel.json". KEY is the lowercase hex SHA-256 of
//   "korvane-kernel-cache-v1"
//   target 0x00
//   source-content 0x00
//   ["-O2" when no option begins with "-O"; no terminator, so the implicit
//    level never hashes like an explicit "-O2" option]
//   { option 0x00 }               each option, in order
//   identity(popc) identity(pop-objdump)
// where identity(tool) = canonical-path u64le(length) u64le(mtime seconds)
// u32le(mtime nanoseconds), all of the resolved file. The tools' contents are
// not hashed: a reinstall shows up through path, length or time. Every
// variable-length item ends in 0x00 so that neighbouring items cannot trade
// bytes ("ab" "c" versus "a" "bc").

#include <expected>
#include <filesystem>

#include "ipu_elf/error.hpp"
#include "support/sha256.hpp"

namespace ipu_elf {

// IPU_KERNEL_CACHE as it is; else XDG_CACHE_HOME/korvane/kernels; else
// HOME/.cache/korvane/kernels; else TMPDIR (or /tmp)/korvane-kernels. A
// variable set to the empty string counts as set.
[[nodiscard]] std::filesystem::path kernel_cache_root();

// The root and whether IPU_KERNEL_CACHE named it. A named root is a cache
// its users chose to share (entries of other users in it are trusted when
// only their owner and the root's group can write them); the fallbacks are
// places other users can reach without having chosen to share anything, so
// only the current user's and root's entries count there.
struct KernelCacheRoot {
  std::filesystem::path path;
  bool named = false;
};
[[nodiscard]] KernelCacheRoot kernel_cache_location();

// Appends the identity of the tool at `path` to `digest`.
[[nodiscard]] std::expected<void, ElfError> hash_tool_identity(support::Sha256& digest,
                                                               const std::filesystem::path& path);

}  // namespace ipu_elf
