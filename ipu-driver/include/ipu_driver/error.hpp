#pragma once
// DriverError, the one error type of the driver and loader, and io_error.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ipu_elf/error.hpp"
#include "ipu_package/error.hpp"
#include "support/error.hpp"

namespace ipu_driver {

class DriverError final : public support::Error {
 public:
  // In declared order.
  enum class Kind : std::uint8_t { Io, Invalid, Timeout, Package, Elf, Held, Stopped };

  // "{operation}: {source}"; `operation` is a static text naming the step.
  [[nodiscard]] static DriverError io(const char* operation, support::IoError source);
  // "invalid device data: {text}"
  [[nodiscard]] static DriverError invalid(std::string text);
  // "device timeout: {text}"
  [[nodiscard]] static DriverError timeout(std::string text);
  // "device {path} is held by another probe": the device's lock belongs to
  // another open file.
  [[nodiscard]] static DriverError held(std::string path);
  // "stopped by {signal name}" ("stopped by SIGTERM"): a wait took a stop
  // signal (Platform::sleep_for). Whatever waited passes it on as it is,
  // never wrapped into a time-out.
  [[nodiscard]] static DriverError stopped(int signal);
  // "package error: {cause}" and "ELF error: {cause}"; the wrapped error is
  // this error's source. Both convert implicitly, as errors of the layers
  // below travel up.
  DriverError(ipu_package::PackageError error);  // NOLINT(google-explicit-constructor)
  DriverError(ipu_elf::ObjectError error);       // NOLINT(google-explicit-constructor)

  [[nodiscard]] Kind kind() const { return kind_; }
  // The step text of an Io error; empty for the other kinds.
  [[nodiscard]] std::string_view operation() const { return operation_; }
  // The operating-system error of an Io error.
  [[nodiscard]] const support::IoError* io_source() const {
    return kind_ == Kind::Io ? &io_ : nullptr;
  }
  // The message of an Invalid or Timeout error, the path of a Held error;
  // empty for the other kinds.
  [[nodiscard]] const std::string& text() const { return text_; }
  // The signal of a Stopped error; 0 for the other kinds.
  [[nodiscard]] int stop_signal() const { return kind_ == Kind::Stopped ? signal_ : 0; }
  // The wrapped error of a Package or Elf error; null for the other kinds.
  [[nodiscard]] const ipu_package::PackageError* package_error() const;
  [[nodiscard]] const ipu_elf::ObjectError* elf_error() const;

  [[nodiscard]] std::string display() const override;
  // The variant name and its fields: Io { operation: "...", source: ... },
  // Invalid("..."), Timeout("..."), Package(...), Elf(...), Held("..."),
  // Stopped(15).
  [[nodiscard]] std::string debug() const override;
  [[nodiscard]] const support::Error* source() const override;

 private:
  explicit DriverError(Kind kind) : kind_(kind) {}

  Kind kind_;
  const char* operation_ = "";
  support::IoError io_{0};
  std::string text_;
  int signal_ = 0;
  std::shared_ptr<const support::Error> cause_;
};

// The Io variant for `operation`, with the calling thread's current errno.
// Call it right after the failing system call.
[[nodiscard]] DriverError io_error(const char* operation);

}  // namespace ipu_driver
