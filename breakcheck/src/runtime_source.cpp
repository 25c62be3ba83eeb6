/*
 * Settles which runtime source path to compile: a named file wins, then the working directory's
 * copy, then the installed one. Only the presence of a directory entry is tested and nothing is
 * opened, so a bad file surfaces when it is read.
 */
#include "runtime_source.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <system_error>

#include <fmt/format.h>

#include "breakcheck/probe.hpp"

namespace breakcheck {

namespace {

// Present in any form: what is there but is no readable file is refused by
// the reader with its path, rather than passed over for the next place.
bool present(const std::filesystem::path& path) {
  // lstat does not follow links, so a dangling symbolic link counts as present too.
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

std::filesystem::path installed_runtime_source() {
  char executable[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable);
  // readlink adds no terminator and cuts a long path silently, so a result that fills the buffer
  // is treated as cut and gives an empty path.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof executable) return {};
  return (std::filesystem::path(std::string(executable, static_cast<std::size_t>(length)))
              .parent_path() /
          BREAKCHECK_RUNTIME_FROM_BINDIR)
      .lexically_normal();
}

std::expected<std::filesystem::path, support::AnyError> find_runtime_source(
    const std::optional<std::string>& named) {
  // A named file is returned unchecked and never falls back to the other places.
  if (named) return std::filesystem::path(*named);
  const std::filesystem::path local(runtime_source);
  if (present(local)) return local;
  const std::filesystem::path installed = installed_runtime_source();
  if (!installed.empty() && present(installed)) return installed;

  // The error_code overload keeps a deleted working directory from throwing; the path is then
  // empty and printed as "unknown".
  std::error_code ignored;
  const std::filesystem::path here = std::filesystem::current_path(ignored);
  std::string looked = fmt::format("{} in the working directory ({})", runtime_source,
                                   here.empty() ? std::string("unknown") : here.string());
  if (!installed.empty()) looked += fmt::format(" nor {}", installed.string());
  return std::unexpected(support::AnyError::message(
      fmt::format("no runtime source: neither {} exists; name one with --runtime FILE", looked)));
}

}  // namespace breakcheck
