/*
 * Turns a DriverError into text by visiting its variant: one visitor writes the message for
 * people, the other the variant's name and fields. Errors nest, so a visitor asks a wrapped error
 * for its own text, and a Timeout around another wait recurses through display(). Timeouts are
 * compared by value here, and Io errors are built from errno.
 */
#include "ipu_driver/error.hpp"

#include <fmt/format.h>

#include "ipu_driver/platform.hpp"

namespace ipu_driver {

namespace driver_variant {

// The wrapped wait is held by pointer, so it is compared through the pointer, not by address. Once
// the first test has passed, both waits are null or neither is, which makes reading *b.wait valid
// whenever a.wait is set.
bool operator==(const Timeout& a, const Timeout& b) {
  if (a.text != b.text || (a.wait == nullptr) != (b.wait == nullptr)) return false;
  return a.wait == nullptr || *a.wait == *b.wait;
}

}  // namespace driver_variant

namespace {

// The text of a Timeout: its own, then the wrapped wait's.
std::string timeout_text(const driver_variant::Timeout& e) {
  // The wait's display() brings its own prefix: "execute sentinel" around a Timeout "mark" gives
  // "execute sentinel: device timeout: mark", and Display puts another "device timeout: " in
  // front.
  return e.wait == nullptr ? e.text : fmt::format("{}: {}", e.text, e.wait->display());
}

// The text of each variant, from its payload.
struct Display {
  std::string operator()(const driver_variant::Io& e) const {
    return fmt::format("{}: {}", e.operation, e.source.display());
  }
  std::string operator()(const driver_variant::Invalid& e) const {
    return fmt::format("invalid device data: {}", e.text);
  }
  std::string operator()(const driver_variant::Timeout& e) const {
    return fmt::format("device timeout: {}", timeout_text(e));
  }
  std::string operator()(const ipu_package::PackageError& e) const {
    return fmt::format("package error: {}", e.display());
  }
  std::string operator()(const ipu_elf::ObjectError& e) const {
    return fmt::format("ELF error: {}", e.display());
  }
  std::string operator()(const driver_variant::Held& e) const {
    return fmt::format("device {} is held by another probe", e.path);
  }
  std::string operator()(const driver_variant::Stopped& e) const {
    return fmt::format("stopped by {}", signal_name(e.signal));
  }
};

// The plain structural form: the variant name and its fields.
struct Debug {
  std::string operator()(const driver_variant::Io& e) const {
    return fmt::format("Io {{ operation: {:?}, source: {} }}", e.operation, e.source.debug());
  }
  std::string operator()(const driver_variant::Invalid& e) const {
    return fmt::format("Invalid({:?})", e.text);
  }
  std::string operator()(const driver_variant::Timeout& e) const {
    // The wrapped wait appears in its display form inside the one quoted string, not as nested
    // debug output.
    return fmt::format("Timeout({:?})", timeout_text(e));
  }
  std::string operator()(const ipu_package::PackageError& e) const {
    return fmt::format("Package({})", e.debug());
  }
  std::string operator()(const ipu_elf::ObjectError& e) const {
    return fmt::format("Elf({})", e.debug());
  }
  std::string operator()(const driver_variant::Held& e) const {
    return fmt::format("Held({:?})", e.path);
  }
  std::string operator()(const driver_variant::Stopped& e) const {
    // The raw number, where Display gives the name: SIGINT prints as Stopped(2).
    return fmt::format("Stopped({})", e.signal);
  }
};

}  // namespace

std::string DriverError::display() const { return std::visit(Display{}, value_); }

std::string DriverError::debug() const { return std::visit(Debug{}, value_); }

// Must directly follow the failed call, before any cleanup that could change errno.
DriverError io_error(const char* operation) {
  return DriverError::io(operation, support::IoError::last());
}

}  // namespace ipu_driver
