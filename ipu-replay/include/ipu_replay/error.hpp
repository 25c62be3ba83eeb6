#pragma once
// ReplayError, the one error type of the replay: a recording that cannot be
// read or parsed, and inputs that are not the recorded run's.

#include <cstdint>
#include <optional>
#include <string>

#include "support/error.hpp"

namespace ipu_replay {

class ReplayError final : public support::Error {
 public:
  enum class Kind : std::uint8_t { Io, Malformed, Mismatch };

  // "read recording {path}", the operating-system error its source.
  [[nodiscard]] static ReplayError io(std::string path, support::IoError source);
  // "recording line {line}: {text}"
  [[nodiscard]] static ReplayError malformed(std::size_t line, std::string text);
  // "{what} is not the recorded run's: {text}"
  [[nodiscard]] static ReplayError mismatch(std::string what, std::string text);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string display() const override { return text_; }
  [[nodiscard]] const support::Error* source() const override { return io_ ? &*io_ : nullptr; }

 private:
  ReplayError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<support::IoError> io_;
};

}  // namespace ipu_replay
