#pragma once
// Errors are values. Every module has one error type deriving from
// support::Error: display() gives its fixed text, source() the wrapped cause
// (or null), so a report can walk the whole chain without knowing the types.

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace support {

class Error {
 public:
  virtual ~Error() = default;
  // The fixed message of this error, without its causes.
  [[nodiscard]] virtual std::string display() const = 0;
  // The variant name with its payload, for logs and test failures.
  [[nodiscard]] virtual std::string debug() const { return display(); }
  // The underlying cause, owned by this error; null when there is none.
  [[nodiscard]] virtual const Error* source() const { return nullptr; }

 protected:
  Error() = default;
  Error(const Error&) = default;
  Error(Error&&) = default;
  Error& operator=(const Error&) = default;
  Error& operator=(Error&&) = default;
};

// An operating-system error: the errno value of the failing call, saved right
// after the call so that later library calls cannot change it.
class IoError final : public Error {
 public:
  explicit IoError(int code) : code_(code) {}
  // The current errno, for use immediately after a failing system call.
  [[nodiscard]] static IoError last();
  // A file longer than its reader takes (EFBIG), with a text that names the
  // file and the limit: the operating system's own text says neither.
  [[nodiscard]] static IoError too_large(std::string_view path, std::uint64_t limit);
  // A path that names another kind of file than its user takes: "{path} is
  // {kind}, not {wanted}" ("/tmp/x is a FIFO, not a regular file"). The
  // code is EISDIR for a directory, ENOTDIR when a directory was wanted,
  // EINVAL otherwise.
  [[nodiscard]] static IoError wrong_kind(std::string_view path, std::string_view kind,
                                          std::string_view wanted);

  // The same error told which file it is about, "{what} {path}" ("bootloader
  // file /opt/sdk/bin/ipu/..."): the display stays the system's text, which
  // the layers above may have to show as it is, and the file becomes the last
  // line of the report's chain, so that no report is a bare system error.
  // An error whose text names the path already is returned as it is.
  [[nodiscard]] IoError about(std::string_view what, std::string_view path) const;

  [[nodiscard]] int code() const { return code_; }
  [[nodiscard]] std::string display() const override;
  [[nodiscard]] std::string debug() const override;
  [[nodiscard]] const Error* source() const override { return about_.get(); }
  friend bool operator==(const IoError& a, const IoError& b) {
    return a.code_ == b.code_ && a.text_ == b.text_;
  }

 private:
  IoError(int code, std::string text) : code_(code), text_(std::move(text)) {}

  int code_;
  std::string text_;  // empty: the operating system's text for code_
  std::shared_ptr<const Error> about_;  // the file, when the caller named it
};

// A narrowing that does not fit; never a silent truncation.
class ConversionError final : public Error {
 public:
  [[nodiscard]] std::string display() const override {
    return "out of range integral type conversion attempted";
  }
  [[nodiscard]] std::string debug() const override { return "TryFromIntError(())"; }
  friend bool operator==(const ConversionError&, const ConversionError&) { return true; }
};

// An owning, type-erased error with optional context: what the command's
// entry returns. Context is added by wrapping: the context message becomes the
// top message and the previous error becomes its cause.
class AnyError final : public Error {
 public:
  template <typename E>
    requires(std::derived_from<std::remove_cvref_t<E>, Error> &&
             !std::same_as<std::remove_cvref_t<E>, AnyError>)
  AnyError(E&& error)  // NOLINT(google-explicit-constructor): errors convert implicitly
      : inner_(std::make_shared<const std::remove_cvref_t<E>>(std::forward<E>(error))) {}

  // A leaf error that is just a message.
  [[nodiscard]] static AnyError message(std::string text);
  // This error under a new top message.
  [[nodiscard]] AnyError context(std::string message) const;

  [[nodiscard]] std::string display() const override;
  [[nodiscard]] std::string debug() const override;
  [[nodiscard]] const Error* source() const override;
  // The error this one was made from (the innermost for a context chain's top).
  [[nodiscard]] const Error& inner() const { return *inner_; }

 private:
  AnyError(std::shared_ptr<const Error> inner, std::string context)
      : inner_(std::move(inner)), context_(std::move(context)), has_context_(true) {}

  std::shared_ptr<const Error> inner_;
  std::string context_;
  bool has_context_ = false;
};

// The report form of an error: the top message, then, when there are causes,
// a blank line, "Caused by:" and one line per cause, outermost first. One cause
// is indented by four spaces; two or more are numbered "    0: ", and the
// continuation lines of a multi-line cause are indented to match.
[[nodiscard]] std::string report(const Error& error);

// The messages of an error and all its causes, outermost first.
[[nodiscard]] std::string chain(const Error& error, std::string_view separator = ": ");

}  // namespace support
