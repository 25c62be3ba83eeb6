#pragma once
// ReplayError, the one error type of the replay: inputs that are not the
// recorded run's. A recording that cannot be read or parsed is the
// recording module's RecordingError.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "support/variant_error.hpp"

namespace ipu_replay {

namespace replay_variant {

enum class Kind : std::uint8_t { Mismatch };

// `what` (the input and its path) differs from what the recording holds.
struct Mismatch {
  std::string what;
  std::string text;
  friend bool operator==(const Mismatch&, const Mismatch&) = default;
};

using Variant = std::variant<Mismatch>;

}  // namespace replay_variant

class ReplayError final
    : public support::VariantError<replay_variant::Variant, replay_variant::Kind> {
 public:
  using Kind = replay_variant::Kind;
  using Mismatch = replay_variant::Mismatch;

  // "{what} is not the recorded run's: {text}"
  [[nodiscard]] static ReplayError mismatch(std::string what, std::string text) {
    return ReplayError(Mismatch{std::move(what), std::move(text)});
  }

  [[nodiscard]] std::string display() const override;
  // Mismatch { what: "...", text: "..." }
  [[nodiscard]] std::string debug() const override;

 private:
  explicit ReplayError(Mismatch mismatch) : VariantError(std::move(mismatch)) {}
};

}  // namespace ipu_replay
