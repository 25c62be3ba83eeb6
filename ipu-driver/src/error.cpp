#include "ipu_driver/error.hpp"

#include <utility>

#include <fmt/format.h>

#include "ipu_driver/platform.hpp"

namespace ipu_driver {

DriverError DriverError::io(const char* operation, support::IoError source) {
  DriverError error(Kind::Io);
  error.operation_ = operation;
  error.io_ = std::move(source);
  return error;
}

DriverError DriverError::invalid(std::string text) {
  DriverError error(Kind::Invalid);
  error.text_ = std::move(text);
  return error;
}

DriverError DriverError::timeout(std::string text) {
  DriverError error(Kind::Timeout);
  error.text_ = std::move(text);
  return error;
}

DriverError DriverError::held(std::string path) {
  DriverError error(Kind::Held);
  error.text_ = std::move(path);
  return error;
}

DriverError DriverError::stopped(int signal) {
  DriverError error(Kind::Stopped);
  error.signal_ = signal;
  return error;
}

DriverError::DriverError(ipu_package::PackageError error)
    : kind_(Kind::Package),
      cause_(std::make_shared<const ipu_package::PackageError>(std::move(error))) {}

DriverError::DriverError(ipu_elf::ObjectError error)
    : kind_(Kind::Elf), cause_(std::make_shared<const ipu_elf::ObjectError>(std::move(error))) {}

const ipu_package::PackageError* DriverError::package_error() const {
  return kind_ == Kind::Package ? static_cast<const ipu_package::PackageError*>(cause_.get())
                                : nullptr;
}

const ipu_elf::ObjectError* DriverError::elf_error() const {
  return kind_ == Kind::Elf ? static_cast<const ipu_elf::ObjectError*>(cause_.get()) : nullptr;
}

std::string DriverError::display() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("{}: {}", operation_, io_.display());
    case Kind::Invalid: return fmt::format("invalid device data: {}", text_);
    case Kind::Timeout: return fmt::format("device timeout: {}", text_);
    case Kind::Package: return fmt::format("package error: {}", cause_->display());
    case Kind::Elf: return fmt::format("ELF error: {}", cause_->display());
    case Kind::Held: return fmt::format("device {} is held by another probe", text_);
    case Kind::Stopped: return fmt::format("stopped by {}", signal_name(signal_));
  }
  return {};
}

std::string DriverError::debug() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("Io {{ operation: {:?}, source: {} }}", std::string_view(operation_),
                         io_.debug());
    case Kind::Invalid: return fmt::format("Invalid({:?})", text_);
    case Kind::Timeout: return fmt::format("Timeout({:?})", text_);
    case Kind::Package: return fmt::format("Package({})", cause_->debug());
    case Kind::Elf: return fmt::format("Elf({})", cause_->debug());
    case Kind::Held: return fmt::format("Held({:?})", text_);
    case Kind::Stopped: return fmt::format("Stopped({})", signal_);
  }
  return {};
}

const support::Error* DriverError::source() const {
  switch (kind_) {
    case Kind::Io: return &io_;
    case Kind::Package:
    case Kind::Elf: return cause_.get();
    case Kind::Invalid:
    case Kind::Timeout:
    case Kind::Held:
    case Kind::Stopped: break;
  }
  return nullptr;
}

DriverError io_error(const char* operation) {
  return DriverError::io(operation, support::IoError::last());
}

}  // namespace ipu_driver
