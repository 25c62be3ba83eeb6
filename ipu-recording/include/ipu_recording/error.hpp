#pragma once
// RecordingError, the one error type of the recording module: a recording
// that cannot be created, one that cannot be read, and a line that is not
// the format's.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "support/variant_error.hpp"

namespace ipu_recording {

namespace recording_variant {

// Variants in declared order; the payload alternative has the same index.
enum class Kind : std::uint8_t { Create, Read, Malformed };

// The recording's temporary file could not be made beside its path.
struct Create {
  support::IoError source;
  friend bool operator==(const Create&, const Create&) = default;
};
// The recording at `path` could not be read.
struct Read {
  std::string path;
  support::IoError source;
  friend bool operator==(const Read&, const Read&) = default;
};
// Line `line` (counting from 1) is not what the format allows there.
struct Malformed {
  std::size_t line = 0;
  std::string text;
  friend bool operator==(const Malformed&, const Malformed&) = default;
};

using Variant = std::variant<Create, Read, Malformed>;

}  // namespace recording_variant

class RecordingError final
    : public support::VariantError<recording_variant::Variant, recording_variant::Kind> {
 public:
  using Kind = recording_variant::Kind;
  using Create = recording_variant::Create;
  using Read = recording_variant::Read;
  using Malformed = recording_variant::Malformed;

  // "create recording", the operating-system error its source.
  [[nodiscard]] static RecordingError create(support::IoError source) {
    return RecordingError(Create{std::move(source)});
  }
  // "read recording {path}", the operating-system error its source.
  [[nodiscard]] static RecordingError read(std::string path, support::IoError source) {
    return RecordingError(Read{std::move(path), std::move(source)});
  }
  // "recording line {line}: {text}"
  [[nodiscard]] static RecordingError malformed(std::size_t line, std::string text) {
    return RecordingError(Malformed{line, std::move(text)});
  }

  // The operating-system error of a Create or Read error; null for Malformed.
  [[nodiscard]] const support::IoError* io_source() const;

  [[nodiscard]] std::string display() const override;
  // Create(Io(..)), Read { path: "...", source: ... }, Malformed { line: 3, text: "..." }.
  [[nodiscard]] std::string debug() const override;

 private:
  template <typename Payload>
    requires support::is_variant_alternative_v<Payload, recording_variant::Variant>
  explicit RecordingError(Payload payload) : VariantError(std::move(payload)) {}
};

}  // namespace ipu_recording
