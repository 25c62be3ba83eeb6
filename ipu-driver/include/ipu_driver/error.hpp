#pragma once
// DriverError, the one error type of the driver and loader, and io_error.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "ipu_elf/error.hpp"
#include "ipu_package/error.hpp"
#include "support/error.hpp"
#include "support/variant_error.hpp"

namespace ipu_driver {

class DriverError;

// The variants of DriverError, each with its payload.
namespace driver_variant {

// Variants in declared order; the payload alternative has the same index.
enum class Kind : std::uint8_t { Io, Invalid, Timeout, Package, Elf, Held, Stopped };
struct Io {
  std::string_view operation;  // a static text naming the failed step
  support::IoError source;
  friend bool operator==(const Io&, const Io&) = default;
};
struct Invalid {
  std::string text;
  friend bool operator==(const Invalid&, const Invalid&) = default;
};
// What did not happen in time; or, wrapping a failed wait, the phase that
// waited, the wait's whole text after its name.
struct Timeout {
  std::string text;
  // The wait's own error is kept as it was, so that a caller can still tell
  // what failed; it is not the time-out's cause, because the time-out's text
  // already says all of it and its report shows no cause.
  std::shared_ptr<const DriverError> wait;
  friend bool operator==(const Timeout& a, const Timeout& b);
};
// The device's lock belongs to another open file.
struct Held {
  std::string path;
  friend bool operator==(const Held&, const Held&) = default;
};
// A wait took a stop signal (Platform::sleep_for).
struct Stopped {
  int signal;
  friend bool operator==(const Stopped&, const Stopped&) = default;
};
using Variant = std::variant<Io, Invalid, Timeout, ipu_package::PackageError, ipu_elf::ObjectError,
                             Held, Stopped>;

}  // namespace driver_variant

class DriverError final
    : public support::VariantError<driver_variant::Variant, driver_variant::Kind> {
 public:
  using Kind = driver_variant::Kind;

  // "{operation}: {source}"; `operation` is a static text naming the step.
  [[nodiscard]] static DriverError io(const char* operation, support::IoError source) {
    return DriverError(driver_variant::Io{operation, std::move(source)});
  }
  // "invalid device data: {text}"
  [[nodiscard]] static DriverError invalid(std::string text) {
    return DriverError(driver_variant::Invalid{std::move(text)});
  }
  // "device timeout: {text}"
  [[nodiscard]] static DriverError timeout(std::string text) {
    return DriverError(driver_variant::Timeout{std::move(text), nullptr});
  }
  // "device timeout: {phase}: {wait}": a wait that failed, turned into the
  // time-out of the phase that waited, whatever the wait's error was.
  [[nodiscard]] static DriverError timeout(std::string phase, DriverError wait) {
    return DriverError(driver_variant::Timeout{
        std::move(phase), std::make_shared<const DriverError>(std::move(wait))});
  }
  // "device {path} is held by another probe": the device's lock belongs to
  // another open file.
  [[nodiscard]] static DriverError held(std::string path) {
    return DriverError(driver_variant::Held{std::move(path)});
  }
  // "stopped by {signal name}" ("stopped by SIGTERM"): a wait took a stop
  // signal (Platform::sleep_for). Whatever waited passes it on as it is,
  // never wrapped into a time-out.
  [[nodiscard]] static DriverError stopped(int signal) {
    return DriverError(driver_variant::Stopped{signal});
  }
  // "package error: {cause}" and "ELF error: {cause}"; the wrapped error is
  // this error's source. Both convert implicitly, as errors of the layers
  // below travel up.
  DriverError(ipu_package::PackageError error)  // NOLINT(google-explicit-constructor)
      : VariantError(std::move(error)) {}
  DriverError(ipu_elf::ObjectError error)  // NOLINT(google-explicit-constructor)
      : VariantError(std::move(error)) {}

  // The step text of an Io error; empty for the other variants.
  [[nodiscard]] std::string_view operation() const {
    const auto* io = get_if<driver_variant::Io>();
    return io != nullptr ? io->operation : std::string_view();
  }
  // The operating-system error of an Io error; null for the other variants.
  [[nodiscard]] const support::IoError* io_source() const {
    const auto* io = get_if<driver_variant::Io>();
    return io != nullptr ? &io->source : nullptr;
  }
  // The signal of a Stopped error; 0 for the other variants.
  [[nodiscard]] int stop_signal() const {
    const auto* stopped = get_if<driver_variant::Stopped>();
    return stopped != nullptr ? stopped->signal : 0;
  }
  // The failed wait a Timeout wraps; null for the other variants and for a
  // Timeout of its own.
  [[nodiscard]] const DriverError* failed_wait() const {
    const auto* timeout = get_if<driver_variant::Timeout>();
    return timeout != nullptr ? timeout->wait.get() : nullptr;
  }
  // The wrapped error of a Package or Elf error; null for the other variants.
  [[nodiscard]] const ipu_package::PackageError* package_error() const {
    return get_if<ipu_package::PackageError>();
  }
  [[nodiscard]] const ipu_elf::ObjectError* elf_error() const {
    return get_if<ipu_elf::ObjectError>();
  }

  [[nodiscard]] std::string display() const override;
  // The variant name and its fields: Io { operation: "...", source: ... },
  // Invalid("..."), Timeout("..."), Package(...), Elf(...), Held("..."),
  // Stopped(15).
  [[nodiscard]] std::string debug() const override;

 private:
  template <typename Payload>
    requires support::is_variant_alternative_v<Payload, driver_variant::Variant>
  explicit DriverError(Payload payload) : VariantError(std::move(payload)) {}
};

// The Io variant for `operation`, with the calling thread's current errno.
// Call it right after the failing system call.
[[nodiscard]] DriverError io_error(const char* operation);

}  // namespace ipu_driver
