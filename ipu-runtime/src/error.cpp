/*
 * Builds both texts of a RuntimeError by wrapping the driver error's own display and debug forms.
 */
#include "ipu_runtime/error.hpp"

#include <fmt/format.h>

namespace ipu_runtime {

std::string RuntimeError::display() const {
  return fmt::format("driver error: {}", driver().display());
}

std::string RuntimeError::debug() const { return fmt::format("Driver({})", driver().debug()); }

}  // namespace ipu_runtime
