#pragma once
// A throw-away SDK directory for tests: bin/popc and bin/pop-objdump are
// shell scripts that record every call in calls.log, exit with a chosen code
// or kill themselves with a chosen signal, and write the files their command
// lines name (popc: the -o file; extract: a copy of object.o; metadata: a
// small JSON document). The extract and metadata modes also note in seen.log
// the size of the kernel.o beside their input while they run, or of the file
// named by watch().

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ipu_elf_tests {

struct ToolCall {
  std::string tool;  // "popc" or "pop-objdump"
  std::vector<std::string> arguments;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

class FakeSdk {
 public:
  FakeSdk();
  ~FakeSdk();
  FakeSdk(const FakeSdk&) = delete;
  FakeSdk& operator=(const FakeSdk&) = delete;

  // A fresh directory holding the SDK (sdk/), a cache root (cache/) and space
  // for the test's own files.
  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] std::filesystem::path sdk() const { return root_ / "sdk"; }
  [[nodiscard]] std::filesystem::path cache() const { return root_ / "cache"; }

  // What extract writes to its standard output.
  void set_object(const std::vector<std::uint8_t>& bytes) const;
  // `mode` is "popc", "extract" or "metadata".
  void exit_with(const std::string& mode, int code) const;
  void kill_with(const std::string& mode, int signal) const;

  [[nodiscard]] std::vector<ToolCall> calls() const;
  [[nodiscard]] std::vector<std::string> seen() const;
  // The file whose size the extract and metadata modes note.
  void watch(const std::filesystem::path& file) const;

  // Writes a file below root() and returns its path.
  std::filesystem::path write(const std::string& name, const std::string& text) const;

 private:
  std::filesystem::path root_;
};

// Sets or unsets environment variables for its lifetime.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace ipu_elf_tests
