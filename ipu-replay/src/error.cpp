/*
 * Named constructors for the replay's errors: each pairs a kind with a ready-made message, and
 * only the failed read of a file also keeps the support::IoError that caused it.
 */
#include "ipu_replay/error.hpp"

#include <fmt/format.h>

namespace ipu_replay {

ReplayError ReplayError::io(std::string path, support::IoError source) {
  ReplayError error(Kind::Io, fmt::format("read recording {}", path));
  error.io_ = source;
  return error;
}

ReplayError ReplayError::malformed(std::size_t line, std::string text) {
  return ReplayError(Kind::Malformed, fmt::format("recording line {}: {}", line, text));
}

ReplayError ReplayError::mismatch(std::string what, std::string text) {
  return ReplayError(Kind::Mismatch, fmt::format("{} is not the recorded run's: {}", what, text));
}

}  // namespace ipu_replay
