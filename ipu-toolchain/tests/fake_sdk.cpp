/*
 * Builds a temporary SDK whose two tools are shell scripts, and talks to them through plain files
 * in one root directory. Control files such as object.o, watch and the .exit and .signal files are
 * written before a run, and the scripts append to calls.log and seen.log, which are parsed
 * afterwards. Settings stay in force until overwritten or until the destructor removes the tree.
 * ScopedEnvironment separately keeps a list of old variable values and restores them when it is
 * destroyed.
 */
#include "fake_sdk.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ipu_elf_tests {

namespace {

// The call is logged before the signal and exit files are looked at, so a run told to fail is
// still recorded. The root is found from the script's own location, two levels above sdk/bin. The
// output file is the argument following -o.
constexpr const char* kPopc = R"SH(#!/bin/sh
root=$(cd "$(dirname "$0")/../.." && pwd)
{ echo "CALL popc"; for a in "$@"; do echo "ARG $a"; done; echo "END"; } >> "$root/calls.log"
if [ -f "$root/popc.signal" ]; then kill -"$(cat "$root/popc.signal")" $$; fi
if [ -f "$root/popc.exit" ]; then exit "$(cat "$root/popc.exit")"; fi
prev=""
out=""
for a in "$@"; do
  if [ "$prev" = "-o" ]; then out="$a"; fi
  prev="$a"
done
printf 'GP container' > "$out"
)SH";

// Logs the call, notes the watched size, then fails if told to, and produces output last. The mode
// in $1 picks the control files, so extract and metadata can fail separately. Results go to
// standard output, which the caller must redirect.
constexpr const char* kObjdump = R"SH(#!/bin/sh
root=$(cd "$(dirname "$0")/../.." && pwd)
{ echo "CALL pop-objdump"; for a in "$@"; do echo "ARG $a"; done; echo "END"; } >> "$root/calls.log"
mode="$1"
watched="$(dirname "$3")/kernel.o"
if [ -f "$root/watch" ]; then watched=$(cat "$root/watch"); fi
if [ -f "$watched" ]; then wc -c < "$watched" >> "$root/seen.log"; else echo none >> "$root/seen.log"; fi
if [ -f "$root/$mode.signal" ]; then kill -"$(cat "$root/$mode.signal")" $$; fi
if [ -f "$root/$mode.exit" ]; then exit "$(cat "$root/$mode.exit")"; fi
case "$mode" in
  extract) cat "$root/object.o" ;;
  metadata) echo '{"sections": []}' ;;
  *) exit 1 ;;
esac
)SH";

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that does not exist gives an empty list, so the logs can be read before any tool has run.
std::vector<std::string> lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

FakeSdk::FakeSdk() {
  // mkdtemp replaces the six X characters in place, so the pattern must be a writable string.
  std::string pattern =
      (std::filesystem::temp_directory_path() / "ipu-toolchain-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  std::filesystem::create_directories(sdk() / "bin");
  write_text(sdk() / "bin" / "popc", kPopc);
  write_text(sdk() / "bin" / "pop-objdump", kObjdump);
  // Files made through a stream get no execute permission, and without it the tools could not be
  // started.
  std::filesystem::permissions(sdk() / "bin" / "popc", std::filesystem::perms(0755));
  std::filesystem::permissions(sdk() / "bin" / "pop-objdump", std::filesystem::perms(0755));
}

FakeSdk::~FakeSdk() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void FakeSdk::set_object(const std::vector<std::uint8_t>& bytes) const {
  write_text(root_ / "object.o", std::string(bytes.begin(), bytes.end()));
}

void FakeSdk::exit_with(const std::string& mode, int code) const {
  write_text(root_ / (mode + ".exit"), std::to_string(code));
}

void FakeSdk::kill_with(const std::string& mode, int signal) const {
  write_text(root_ / (mode + ".signal"), std::to_string(signal));
}

std::vector<ToolCall> FakeSdk::calls() const {
  std::vector<ToolCall> out;
  for (const std::string& line : lines(root_ / "calls.log")) {
    // "CALL popc" opens a new record and "ARG -O2" adds "-O2" to the latest one. END lines match
    // neither test and are skipped.
    if (line.starts_with("CALL ")) {
      out.push_back({line.substr(5), {}});
    } else if (line.starts_with("ARG ") && !out.empty()) {
      out.back().arguments.push_back(line.substr(4));
    }
  }
  return out;
}

void FakeSdk::watch(const std::filesystem::path& file) const {
  write_text(root_ / "watch", file.string());
}

std::vector<std::string> FakeSdk::seen() const { return lines(root_ / "seen.log"); }

std::filesystem::path FakeSdk::write(const std::string& name, const std::string& text) const {
  const std::filesystem::path path = root_ / name;
  std::filesystem::create_directories(path.parent_path());
  write_text(path, text);
  return path;
}

ScopedEnvironment::~ScopedEnvironment() {
  // Goes backwards so that a name set twice ends at its oldest value. For an unset variable set to
  // A and then B, the list holds "unset" and A; A is put back first, then the variable is removed.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second.has_value()) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnvironment::remember(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // The value is copied at once, as a later setenv may invalidate the pointer. An unset variable
  // is stored as nullopt, which keeps it distinct from an empty one.
  saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
}

void ScopedEnvironment::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnvironment::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

}  // namespace ipu_elf_tests
