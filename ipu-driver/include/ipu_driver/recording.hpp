#pragma once
// Recording a run at the Platform seam. A RecordingPlatform wraps any other
// Platform (the Linux one on a real card, the simulated card in tests) and
// writes every call that passes, with its arguments and results, to a
// recording file in the line format of docs/recording.md. A replay answers a
// later run from that file, so a run seen on a real card can be run again
// where there is none.
//
// A run of identical poll reads (the same register and value, with the same
// clock calls after each) is held back and written as one line with its
// count when it ends. Everything else goes to the file's pages as it
// happens (RecordingFile), so a crash of the
// process keeps every call before it; a call the process never returned from
// shows as a line without its result.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipu_driver/error.hpp"
#include "ipu_driver/platform.hpp"
#include "ipu_driver/recorded_call.hpp"
#include "support/output_file.hpp"

namespace ipu_driver {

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
  // Prepares `path` (support::OutputFile::create); Io "create recording" on
  // failure.
  [[nodiscard]] static std::expected<RecordingFile, DriverError> create(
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

class RecordingPlatform final : public Platform {
 public:
  // Writes the format line at once. `inner` and `file` must outlive it. One
  // recording follows one thread's calls; it takes no lock.
  RecordingPlatform(Platform& inner, RecordingFile& file);
  // Writes a held-back run of reads.
  ~RecordingPlatform() override;
  RecordingPlatform(const RecordingPlatform&) = delete;
  RecordingPlatform& operator=(const RecordingPlatform&) = delete;

  // A line of the recording's header ("config sha256=... size=..."), for the
  // command to describe its inputs before the first call.
  void note(std::string_view text);
  // The last line, "end status={status}", after the run's outcome is known.
  void end(int status);

  int open(const char* path, int flags) override;
  int close(int fd) override;
  int lock_exclusive(int fd) override;
  int list_devices(std::vector<std::string>& paths) override;
  // A recording follows one card: from here on the calls go to the platform
  // that serves `path`, and this one goes on recording them.
  Platform& device_platform(std::string_view path) override;
  void* mmap(void* address, std::size_t length, int protection, int flags, int fd,
             off_t offset) override;
  int munmap(void* address, std::size_t length) override;
  std::uint32_t load32(const volatile std::uint32_t* address) override;
  void store32(volatile std::uint32_t* address, std::uint32_t value) override;
  int ioctl(int fd, unsigned long request, std::uintptr_t argument) override;
  void* map_anonymous(std::size_t length, int flags) override;
  int advise_anonymous(void* address, std::size_t length, int advice) override;
  int unmap_anonymous(void* address, std::size_t length) override;
  int signal_mask(int how, const sigset_t* set, sigset_t* old_set) override;
  std::chrono::nanoseconds now() override;
  int sleep_for(std::chrono::nanoseconds duration) override;
  // The process's stop request is no call of the card's: it is not recorded.
  int stop_signal() override;

 private:
  // One poll round: a read and the clock calls right after it (at most one
  // clock read and one sleep).
  struct Round {
    const volatile void* address = nullptr;
    std::uint32_t value = 0;
    // The clock calls in the order made: 'n' a clock read, 's' a sleep.
    std::string clock_calls;
    std::chrono::nanoseconds sleep{0};
    std::chrono::nanoseconds now{0};
  };
  // Identical rounds in a row, with the clock values of the first, the
  // last-but-one and the last round.
  struct Fold {
    Round round;
    std::uint64_t count = 0;
    std::chrono::nanoseconds first{0};
    std::chrono::nanoseconds penultimate{0};
    std::chrono::nanoseconds last{0};
  };

  [[nodiscard]] static bool same_round(const Round& a, const Round& b);
  // Ends the open round: it joins the fold or starts a new one.
  void close_round();
  void write_fold();
  // Writes everything held back, before a call that is not a poll round's.
  void settle();
  void line(std::string_view text);
  // The text of a read ("read 0x302c -> 0x1") or a write into buffer_.
  void access_line(const char* kind, const volatile void* address, std::uint32_t value,
                   bool is_read);

  Platform* inner_;
  RecordingFile* file_;
  recording::AddressBook book_;
  std::optional<Round> round_;
  std::optional<Fold> fold_;
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace ipu_driver
