#include "devices.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cctype>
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

// "0000:3b:00.0": domain, bus, device and function in hexadecimal.
bool looks_like_pci_address(std::string_view name) {
  constexpr std::string_view shape = "xxxx:xx:xx.x";
  if (name.size() != shape.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const bool hex = std::isxdigit(static_cast<unsigned char>(name[i])) != 0;
    if (shape[i] == 'x' ? !hex : name[i] != shape[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> pci_address(const std::string& device,
                                       const std::filesystem::path& sysfs) {
  struct stat info {};
  if (::stat(device.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) return std::nullopt;
  const std::filesystem::path link =
      sysfs / "dev" / "char" /
      (std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev))) / "device";
  std::error_code error;
  const std::filesystem::path target = std::filesystem::canonical(link, error);
  if (error) return std::nullopt;
  std::string name = target.filename().string();
  if (!looks_like_pci_address(name)) return std::nullopt;
  return name;
}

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
