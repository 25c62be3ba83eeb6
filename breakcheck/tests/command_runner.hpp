#pragma once
// Runs the command in-process as the process would, capturing what it writes
// to standard output and standard error.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "breakcheck/run.hpp"

namespace breakcheck_test {

struct Outcome {
  int status = 0;
  std::string out;
  std::string err;
};

// Reads a temporary file back from its start and closes it.
inline std::string read_back(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char chunk[4096];
  while (const std::size_t got = std::fread(chunk, 1, sizeof chunk, file)) text.append(chunk, got);
  std::fclose(file);
  return text;
}

inline Outcome run_command(const std::vector<std::string>& arguments,
                           ipu_driver::Platform& platform) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  const int status = breakcheck::run_main(arguments, platform, out, err);
  return Outcome{status, read_back(out), read_back(err)};
}

// The build tree the tests belong to: it holds the substitute SDK (sdk/) and
// the sample configuration (examples/c600.ipucfg).
inline std::filesystem::path build_dir() {
  const char* dir = std::getenv("IPU_BUILD_DIR");
  return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::path("build");
}

}  // namespace breakcheck_test
