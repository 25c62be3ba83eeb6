#include "devices.hpp"

#include <filesystem>
#include <set>
#include <system_error>

#include "breakcheck/probe.hpp"

namespace breakcheck {

namespace {

// The path a device is known by for de-duplication: links resolved where the
// file exists (udev's aliases), else the path made absolute and normal (a
// simulated card has no file on disk; a missing one fails on its own).
std::string canonical_path(const std::string& path) {
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(path, error);
  if (!error) return canonical.string();
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return (error ? std::filesystem::path(path) : absolute).lexically_normal().string();
}

}  // namespace

std::expected<std::vector<std::string>, support::AnyError> select_devices(
    const Options& options, ipu_driver::Platform& platform) {
  std::vector<std::string> given;
  if (options.all_devices) {
    if (platform.list_devices(given) != 0) {
      return std::unexpected(
          support::AnyError(support::IoError::last()).context("list IPU devices in /dev"));
    }
    if (given.empty()) {
      return std::unexpected(
          support::AnyError::message("no IPU device found: looked for /dev/ipuN"));
    }
  } else if (options.devices.empty()) {
    given.emplace_back(device_path);
  } else {
    given = options.devices;
  }
  std::vector<std::string> devices;
  std::set<std::string> seen;
  for (std::string& path : given) {
    if (seen.insert(canonical_path(path)).second) devices.push_back(std::move(path));
  }
  return devices;
}

}  // namespace breakcheck
