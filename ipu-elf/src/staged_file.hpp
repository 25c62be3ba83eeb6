#pragma once
// Cache entry files are written under a temporary name in the entry
// directory and renamed into place once complete. rename is atomic within a
// directory, so a process that shares the entry sees either the old file or
// the whole new one, never a file that another process is still writing.

#include <expected>
#include <filesystem>

#include "support/error.hpp"

namespace ipu_elf {

class StagedFile {
 public:
  // A fresh temporary name beside `final_path` (nothing is created). A
  // private file is made writable by its owner only before it is placed,
  // whatever the umask or the program that wrote it chose.
  explicit StagedFile(std::filesystem::path final_path, bool private_file = false);
  // Removes the temporary file unless it was committed.
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  [[nodiscard]] const std::filesystem::path& temporary() const { return temporary_; }

  // Creates the temporary file for writing; the descriptor stays owned here.
  [[nodiscard]] std::expected<int, support::IoError> open();
  // Closes the file, if open, and renames it to the final path.
  [[nodiscard]] std::expected<void, support::IoError> commit();

 private:
  std::filesystem::path final_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  bool private_ = false;
  bool committed_ = false;
};

}  // namespace ipu_elf
