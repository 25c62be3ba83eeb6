#pragma once
// The directory a kernel's three files are produced in before anyone else
// may see them: made by us with mode 0700 under a name nobody chose, held
// open, and reached by the tools only through its descriptor. A new cache
// entry is this directory renamed into place whole, so a process sharing the
// cache sees no entry or a complete one; a private compile keeps it for as
// long as its artifact lives. Unless placed, it is removed with its contents
// when the last owner lets go.
//
// It is not support::OutputFile, the tools' one writer of a file, on
// purpose: the files here are written by the SDK's tools through the
// directory's descriptor, not by this process; the three of them must
// appear together or not at all; and every step is relative to descriptors
// whose owner and mode the cache's trust rules judged, where OutputFile
// opens its target's directory by path. The name it takes is made the same
// way (support::fresh_name).

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "cache_directory.hpp"
#include "support/error.hpp"

namespace ipu_elf::detail {

class StagingDirectory {
 public:
  // A fresh directory in `parent` named `prefix` and six random characters.
  [[nodiscard]] static std::expected<std::shared_ptr<StagingDirectory>, support::IoError> create(
      const Directory& parent, std::string_view prefix);
  ~StagingDirectory();
  StagingDirectory(const StagingDirectory&) = delete;
  StagingDirectory& operator=(const StagingDirectory&) = delete;

  [[nodiscard]] const Directory& directory() const { return directory_; }
  // Where it is, for the artifact's paths and messages.
  [[nodiscard]] std::filesystem::path path() const { return parent_.shown() / name_; }

  // Renames it to `name` in its parent; a directory there holding anything
  // is not replaced (EEXIST or ENOTEMPTY).
  [[nodiscard]] std::expected<void, support::IoError> place(std::string_view name);

 private:
  StagingDirectory(Directory parent, std::string name, Directory directory,
                   const struct stat& identity)
      : parent_(std::move(parent)),
        name_(std::move(name)),
        directory_(std::move(directory)),
        identity_(identity) {}

  Directory parent_;
  std::string name_;
  Directory directory_;
  struct stat identity_;
  bool placed_ = false;
};

}  // namespace ipu_elf::detail
