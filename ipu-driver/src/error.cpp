#include "ipu_driver/error.hpp"

#include <utility>

#include <fmt/format.h>

namespace ipu_driver {

DriverError DriverError::io(const char* operation, support::IoError source) {
  DriverError error(Kind::Io);
  error.operation_ = operation;
  error.io_ = source;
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

DriverError DriverError::package(std::shared_ptr<const support::Error> cause) {
  DriverError error(Kind::Package);
  error.cause_ = std::move(cause);
  return error;
}

DriverError DriverError::elf(std::shared_ptr<const support::Error> cause) {
  DriverError error(Kind::Elf);
  error.cause_ = std::move(cause);
  return error;
}

std::string DriverError::display() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("{}: {}", operation_, io_.display());
    case Kind::Invalid:
      return fmt::format("invalid device data: {}", text_);
    case Kind::Timeout:
      return fmt::format("device timeout: {}", text_);
    case Kind::Package:
      return fmt::format("package error: {}", cause_->display());
    case Kind::Elf:
      return fmt::format("ELF error: {}", cause_->display());
  }
  return {};
}

std::string DriverError::debug() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("Io {{ operation: {:?}, source: {} }}", std::string_view(operation_),
                         io_.debug());
    case Kind::Invalid:
      return fmt::format("Invalid({:?})", text_);
    case Kind::Timeout:
      return fmt::format("Timeout({:?})", text_);
    case Kind::Package:
      return fmt::format("Package({})", cause_->debug());
    case Kind::Elf:
      return fmt::format("Elf({})", cause_->debug());
  }
  return {};
}

const support::Error* DriverError::source() const {
  switch (kind_) {
    case Kind::Io:
      return &io_;
    case Kind::Package:
    case Kind::Elf:
      return cause_.get();
    case Kind::Invalid:
    case Kind::Timeout:
      break;
  }
  return nullptr;
}

DriverError io_error(const char* operation) {
  return DriverError::io(operation, support::IoError::last());
}

}  // namespace ipu_driver
