/*
 * Renders the single mismatch alternative held in `value_`, once as a sentence for the user and
 * once as a debug form with both strings quoted.
 */
#include "ipu_replay/error.hpp"

#include <fmt/format.h>

#include "support/debug.hpp"

namespace ipu_replay {

std::string ReplayError::display() const {
  const auto& mismatch = std::get<Mismatch>(value_);
  return fmt::format("{} is not the recorded run's: {}", mismatch.what, mismatch.text);
}

std::string ReplayError::debug() const {
  const auto& mismatch = std::get<Mismatch>(value_);
  return fmt::format("Mismatch {{ what: {}, text: {} }}", support::debug_quoted(mismatch.what),
                     support::debug_quoted(mismatch.text));
}

}  // namespace ipu_replay
