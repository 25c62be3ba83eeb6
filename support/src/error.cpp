/*
 * Builds the error values and turns them into text. IoError carries an errno code and optional
 * text of its own, while AnyError wraps a shared inner error, with or without a context message on
 * top. display() gives the words of one level and source() steps to the next, and report() and
 * chain() follow those steps from the outermost error until source() returns null.
 */
#include "support/error.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace support {

IoError IoError::last() { return IoError(errno); }

// A text that already contains the path is left alone, so the path is not told twice; otherwise a
// copy keeps code and text and gains the words in about_.
IoError IoError::about(std::string_view what, std::string_view path) const {
  if (!text_.empty() && text_.find(path) != std::string::npos) return *this;
  IoError told = *this;
  told.about_ = std::make_shared<const AnyError>(
      AnyError::message(std::string(what) + " " + std::string(path)));
  return told;
}

IoError IoError::too_large(std::string_view path, std::uint64_t limit) {
  return IoError(EFBIG, fmt::format("{} is longer than the limit of {} bytes", path, limit));
}

IoError IoError::wrong_kind(std::string_view path, std::string_view kind, std::string_view wanted) {
  // The kind found is tested first: a directory gives EISDIR, a FIFO where a directory was wanted
  // gives ENOTDIR, and a FIFO where a regular file was wanted gives EINVAL.
  const int code = kind == "a directory" ? EISDIR : wanted == "a directory" ? ENOTDIR : EINVAL;
  return IoError(code, fmt::format("{} is {}, not {}", path, kind, wanted));
}

std::string IoError::display() const {
  if (!text_.empty()) return text_;
  return fmt::format("{} (os error {})", std::strerror(code_), code_);
}

std::string IoError::debug() const {
  return fmt::format("Os {{ code: {}, message: \"{}\" }}", code_,
                     text_.empty() ? std::string(std::strerror(code_)) : text_);
}

AnyError AnyError::message(std::string text) {
  class Message final : public Error {
   public:
    explicit Message(std::string text) : text_(std::move(text)) {}
    std::string display() const override { return text_; }

   private:
    std::string text_;
  };
  return AnyError(Message(std::move(text)));
}

AnyError AnyError::context(std::string message) const {
  return AnyError(std::make_shared<const AnyError>(*this), std::move(message));
}

std::string AnyError::display() const { return has_context_ ? context_ : inner_->display(); }

std::string AnyError::debug() const {
  return has_context_ ? fmt::format("{}: {}", context_, inner_->debug()) : inner_->debug();
}

// Without context, display() already shows the inner error's words, so the walk goes on to that
// error's own cause; returning inner_ here would print the same words twice.
const Error* AnyError::source() const { return has_context_ ? inner_.get() : inner_->source(); }

namespace {

void append_indented(std::string& out, std::string_view text, std::string_view first,
                     std::string_view rest) {
  out += first;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    out += text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end == std::string_view::npos) break;
    out += '\n';
    out += rest;
    start = end + 1;
  }
}

}  // namespace

std::string report(const Error& error) {
  std::string out = error.display();
  std::vector<std::string> causes;
  for (const Error* cause = error.source(); cause != nullptr; cause = cause->source()) {
    causes.push_back(cause->display());
  }
  if (causes.empty()) return out;
  out += "\n\nCaused by:";
  if (causes.size() == 1) {
    out += '\n';
    append_indented(out, causes.front(), "    ", "    ");
    return out;
  }
  for (std::size_t index = 0; index < causes.size(); ++index) {
    out += '\n';
    // The number takes five columns and ": " two more, so later lines of a cause are indented by
    // seven spaces to line up.
    append_indented(out, causes[index], fmt::format("{:>5}: ", index), "       ");
  }
  return out;
}

std::string chain(const Error& error, std::string_view separator) {
  std::string out = error.display();
  for (const Error* cause = error.source(); cause != nullptr; cause = cause->source()) {
    out += separator;
    out += cause->display();
  }
  return out;
}

}  // namespace support
