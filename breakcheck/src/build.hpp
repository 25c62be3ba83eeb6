#pragma once
// The probe's application, built once per run whatever the number of cards.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "breakcheck/result.hpp"
#include "ipu_package/application.hpp"
#include "support/error.hpp"

namespace breakcheck {

// Builds and validates the application from the SDK and the runtime source, adding its stages,
// timed on the host's steady clock, to `stages`.
[[nodiscard]] std::expected<ipu_package::Application, support::AnyError> build_application(
    const std::string& sdk, const std::filesystem::path& runtime_source,
    std::vector<Stage>& stages);

}  // namespace breakcheck
