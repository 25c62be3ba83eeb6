#pragma once
// Where the static device runtime's source comes from: the file --runtime
// names; else device/static_runtime.S in the working directory, so that a user
// with a vendor SDK supplies their own runtime beside their CONFIG; else the
// one installed with the command, so that the installed probe runs from any
// directory.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "support/error.hpp"

namespace breakcheck {

// The installed runtime source: the build fixes its place relative to the
// installed command's directory (bin/../share/breakcheck/device/...), which
// holds for every install prefix and for the packages; empty when the
// running executable cannot be found.
[[nodiscard]] std::filesystem::path installed_runtime_source();

// The runtime source to compile. Only a search that finds nothing fails,
// naming every place it looked; a file that is found but unreadable is
// reported by its reader, with its path.
[[nodiscard]] std::expected<std::filesystem::path, support::AnyError> find_runtime_source(
    const std::optional<std::string>& named);

}  // namespace breakcheck
