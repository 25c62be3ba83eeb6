#pragma once
// The file a recording is written to, as the recording Platform writes it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "ipu_recording/error.hpp"
#include "support/output_file.hpp"

namespace ipu_recording {

// The file a recording goes to. A regular file is written through a shared
// mapping of it, a mebibyte at a time with its blocks allocated first: each
// line is in the page cache the moment it is copied, so a crash of the
// process keeps every finished line, and a line costs a copy rather than a
// system call. A recording cut short by a crash may end in zero bytes up to
// the next mebibyte, which readers take for its end. Any other file (a pipe,
// a terminal) is written with write(2), line by line.
//
// The lines go to a support::OutputFile: a temporary file beside the
// recording's path, which commit() renames over it once the run has ended,
// so that a link or another user's file at the path is replaced, never
// written through. A recording that is never committed (its write failed,
// the command gave up) is removed; a process that crashed or was killed
// outright leaves what it wrote under the temporary's name,
// ".{name}.{6 characters}" beside the path.
//
// A failed write does not stop the run: the first failure is kept, later
// lines are dropped, and error() reports it so the command can say the
// recording is incomplete.
class RecordingFile {
 public:
  // Prepares `path` (support::OutputFile::create); Create on failure.
  [[nodiscard]] static std::expected<RecordingFile, RecordingError> create(
      const std::filesystem::path& path);

  RecordingFile(RecordingFile&& other) noexcept;
  RecordingFile& operator=(RecordingFile&&) = delete;
  RecordingFile(const RecordingFile&) = delete;
  RecordingFile& operator=(const RecordingFile&) = delete;
  // Without a commit, removes the temporary file.
  ~RecordingFile();

  // Cuts a mapped file to what was written and makes it the recording at
  // the path. A failed write before it, or a failure here, is the error; the
  // temporary file is then removed and the path left as it was.
  [[nodiscard]] std::expected<void, support::IoError> commit();

  // Appends `text` as it is (the caller supplies the newlines).
  void write(std::string_view text);
  // The first failed write, if any.
  [[nodiscard]] std::optional<support::IoError> error() const;
  // Bytes written so far.
  [[nodiscard]] std::uint64_t size() const { return size_; }

 private:
  RecordingFile(support::OutputFile output, bool mapped)
      : output_(std::move(output)), fd_(output_.descriptor()), mapped_(mapped) {}
  // Maps the next mebibyte of a mapped file; false (with error_ set) when
  // it cannot be allocated.
  bool grow();
  // Unmaps the chunk and cuts the blocks allocated beyond the last line.
  void settle_mapping();

  support::OutputFile output_;
  int fd_;
  bool mapped_;
  int error_ = 0;
  std::uint64_t size_ = 0;
  // The mapped mebibyte: file offset `chunk_offset_`, `chunk_used_` bytes of
  // it written.
  char* chunk_ = nullptr;
  std::uint64_t chunk_offset_ = 0;
  std::size_t chunk_used_ = 0;
};

}  // namespace ipu_recording
