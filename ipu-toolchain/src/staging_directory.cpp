#include "staging_directory.hpp"

#include <unistd.h>

#include <cerrno>

#include "support/fresh_name.hpp"

namespace ipu_elf::detail {

std::expected<std::shared_ptr<StagingDirectory>, support::IoError> StagingDirectory::create(
    const Directory& parent, std::string_view prefix) {
  auto own_parent = parent.duplicate();
  if (!own_parent) return std::unexpected(own_parent.error());
  for (int attempt = 0; attempt < support::fresh_name_attempts; ++attempt) {
    std::string name = support::fresh_name(prefix);
    if (auto made = parent.make_directory(name, 0700); !made) {
      if (made.error().code() == EEXIST) continue;
      return std::unexpected(made.error());
    }
    auto directory = parent.open_own_directory(name);
    if (!directory) {
      if (const auto made = parent.status_of(name);
          made && S_ISDIR(made->st_mode) && made->st_uid == ::geteuid()) {
        parent.remove_directory(name, *made);
      }
      return std::unexpected(directory.error());
    }
    const auto info = directory->status();
    if (!info) return std::unexpected(info.error());
    // Only a parent others may write could hand us someone else's directory
    // under the name just made; it is not ours to use or to remove.
    if (!S_ISDIR(info->st_mode) || info->st_uid != ::geteuid()) {
      return std::unexpected(support::IoError(EEXIST));
    }
    std::shared_ptr<StagingDirectory> staging(new StagingDirectory(
        std::move(*own_parent), std::move(name), std::move(*directory), *info));
    // Exactly 0700, whatever the umask took away; on failure it is removed again.
    if (auto mode = staging->directory_.set_mode(0700); !mode) {
      return std::unexpected(mode.error());
    }
    return staging;
  }
  return std::unexpected(support::IoError(EEXIST));
}

StagingDirectory::~StagingDirectory() {
  if (placed_) return;
  directory_.remove_contents();
  parent_.remove_directory(name_, identity_);
}

std::expected<void, support::IoError> StagingDirectory::place(std::string_view name) {
  if (auto renamed = parent_.rename(name_, parent_, name); !renamed) return renamed;
  placed_ = true;
  return {};
}

}  // namespace ipu_elf::detail
