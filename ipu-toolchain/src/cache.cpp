/*
 * Turns a source, its options and the two SDK tools into the paths of one cache entry: they are
 * fed in a fixed order to a single SHA-256, whose hex digest is appended to the cache root. The
 * code only reads: the environment, the source and the tools' file status. The first failure ends
 * the work, so a digest fed only in part never names an entry.
 */
#include "ipu_toolchain/cache.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "ipu_toolchain/toolchain.hpp"
#include "support/bytes.hpp"
#include "support/file.hpp"

namespace ipu_elf {

namespace {

// Fed first, so changing this text gives every kernel a new key and leaves existing entries
// unused.
constexpr std::string_view kKeyTag = "korvane-kernel-cache-v1";

support::IoError io_error(const std::error_code& code) { return support::IoError(code.value()); }

}  // namespace

KernelCacheRoot kernel_cache_location() {
  if (const char* root = std::getenv("IPU_KERNEL_CACHE")) return {root, true};
  if (const char* xdg = std::getenv("XDG_CACHE_HOME")) {
    return {std::filesystem::path(xdg) / "korvane/kernels", false};
  }
  if (const char* home = std::getenv("HOME")) {
    return {std::filesystem::path(home) / ".cache/korvane/kernels", false};
  }
  const char* tmp = std::getenv("TMPDIR");
  return {std::filesystem::path(tmp != nullptr ? tmp : "/tmp") / "korvane-kernels", false};
}

std::filesystem::path kernel_cache_root() { return kernel_cache_location().path; }

std::expected<void, ElfError> hash_tool_identity(support::Sha256& digest,
                                                 const std::filesystem::path& path) {
  // Links are resolved first, so pointing a link at another tool changes the key. Nothing is fed
  // to the digest until both lookups have succeeded.
  std::error_code code;
  const std::filesystem::path resolved = std::filesystem::canonical(path, code);
  // Named by the path it was looked for at: a missing tool is the first
  // sign of an SDK path that is wrong.
  const std::string tool = path.filename().string();
  if (code) return std::unexpected(ElfError(io_error(code).about(tool, path.string())));
  struct stat info {};
  if (::stat(resolved.c_str(), &info) != 0)
    return std::unexpected(ElfError(support::IoError::last().about(tool, path.string())));

  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  // A time before the epoch counts as the epoch itself.
  if (info.st_mtim.tv_sec >= 0) {
    seconds = static_cast<std::uint64_t>(info.st_mtim.tv_sec);
    nanoseconds = static_cast<std::uint32_t>(info.st_mtim.tv_nsec);
  }
  std::vector<std::uint8_t> fields;
  support::append_le64(fields, static_cast<std::uint64_t>(info.st_size));
  support::append_le64(fields, seconds);
  // The two 64-bit fields fill bytes 0 to 15; four more make room for the nanoseconds at offset
  // 16, 20 bytes in all.
  fields.resize(fields.size() + 4);
  support::store_le32(fields.data() + 16, nanoseconds);

  digest.update(resolved.native());
  digest.update(fields);
  return {};
}

// An empty list needs the default; a single "-O3" or "-Os" anywhere in the list is enough to drop
// it.
bool needs_default_optimisation(std::span<const std::string> options) {
  for (const std::string& option : options) {
    if (option.starts_with("-O")) return false;
  }
  return true;
}

std::expected<KernelArtifact, ElfError> Toolchain::cached_artifact(
    const std::filesystem::path& source, std::span<const std::string> options) const {
  support::Sha256 digest;
  digest.update(kKeyTag);
  digest.update(target);
  digest.update_byte(0);
  auto text = support::read_file(source, support::input_limit);
  if (!text) {
    return std::unexpected(ElfError(text.error().about("runtime source", source.string())));
  }
  // The source counts by content, not by path, so equal copies in two places share an entry.
  digest.update(*text);
  digest.update_byte(0);

  if (needs_default_optimisation(options)) digest.update("-O2");
  for (const std::string& option : options) {
    // Order counts: "-g" "-O3" and "-O3" "-g" name different entries.
    digest.update(option);
    digest.update_byte(0);
  }

  if (auto tool = hash_tool_identity(digest, popc); !tool) {
    return std::unexpected(std::move(tool.error()));
  }
  if (auto tool = hash_tool_identity(digest, pop_objdump); !tool) {
    return std::unexpected(std::move(tool.error()));
  }
  const std::filesystem::path entry = kernel_cache_root() / support::Sha256::hex(digest.digest());
  return KernelArtifact{
      .gp = entry / "kernel.gp",
      .object = entry / "kernel.o",
      .metadata = entry / "kernel.json",
      .scratch = nullptr,
  };
}

}  // namespace ipu_elf
