#pragma once
// Which cards a run probes: the --device paths (default /dev/ipu0) or every
// /dev/ipuN the platform lists, each once.

#include <expected>
#include <string>
#include <vector>

#include "breakcheck/options.hpp"
#include "ipu_driver/platform.hpp"
#include "support/error.hpp"

namespace breakcheck {

[[nodiscard]] std::expected<std::vector<std::string>, support::AnyError> select_devices(
    const Options& options, ipu_driver::Platform& platform);

}  // namespace breakcheck
