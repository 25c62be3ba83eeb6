#include "staging_directory.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

namespace ipu_elf::detail {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kAttempts = 100;

// Six characters nobody can guess, so that nobody can make the name first
// on purpose; a collision is only a retry.
std::string random_suffix() {
  static std::uint64_t counter = 0;
  std::uint64_t seed = 0;
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
    seed = (static_cast<std::uint64_t>(::getpid()) << 32) ^
           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  seed += 0x9E3779B97F4A7C15U * ++counter;
  std::string suffix;
  for (int k = 0; k < 6; ++k) {
    suffix.push_back(kAlphabet[seed % kAlphabet.size()]);
    seed /= kAlphabet.size();
  }
  return suffix;
}

}  // namespace

std::expected<std::shared_ptr<StagingDirectory>, support::IoError> StagingDirectory::create(
    const Directory& parent, std::string_view prefix) {
  auto own_parent = parent.duplicate();
  if (!own_parent) return std::unexpected(own_parent.error());
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string name = std::string(prefix) + random_suffix();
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
