#pragma once
// Which cards a run probes: the --device paths (default /dev/ipu0) or every
// /dev/ipuN the platform lists, each once.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "breakcheck/options.hpp"
#include "ipu_driver/platform.hpp"
#include "support/error.hpp"

namespace breakcheck {

[[nodiscard]] std::expected<std::vector<std::string>, support::AnyError> select_devices(
    const Options& options, ipu_driver::Platform& platform);

// The PCI address of the card behind a device file, from the link
// SYSFS/dev/char/MAJOR:MINOR/device; absent when the path is no character
// device or the system names no PCI device for it (a simulated card).
[[nodiscard]] std::optional<std::string> pci_address(const std::string& device,
                                                     const std::filesystem::path& sysfs = "/sys");

}  // namespace breakcheck
