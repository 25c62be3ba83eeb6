/*
 * Gives a recording error its three outside views: the I/O error behind it, a short message, and a
 * structured text for debugging. Each picks the alternative held in value_, and std::get relies on
 * kind() naming that same alternative.
 */
#include "ipu_recording/error.hpp"

#include <fmt/format.h>

#include "support/debug.hpp"

namespace ipu_recording {

// The pointer leads into this error, so it must not be used after the error is gone; a malformed
// line has no I/O error and gives null.
const support::IoError* RecordingError::io_source() const {
  if (const auto* create = get_if<Create>()) return &create->source;
  if (const auto* read = get_if<Read>()) return &read->source;
  return nullptr;
}

std::string RecordingError::display() const {
  switch (kind()) {
    case Kind::Create: return "create recording";
    case Kind::Read: return fmt::format("read recording {}", std::get<Read>(value_).path);
    case Kind::Malformed: break;
  }
  const auto& malformed = std::get<Malformed>(value_);
  return fmt::format("recording line {}: {}", malformed.line, malformed.text);
}

std::string RecordingError::debug() const {
  switch (kind()) {
    case Kind::Create: return fmt::format("Create({})", std::get<Create>(value_).source.debug());
    case Kind::Read: {
      const auto& read = std::get<Read>(value_);
      return fmt::format("Read {{ path: {}, source: {} }}", support::debug_quoted(read.path),
                         read.source.debug());
    }
    case Kind::Malformed: break;
  }
  const auto& malformed = std::get<Malformed>(value_);
  return fmt::format("Malformed {{ line: {}, text: {} }}", malformed.line,
                     support::debug_quoted(malformed.text));
}

}  // namespace ipu_recording
