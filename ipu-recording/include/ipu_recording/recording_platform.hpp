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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipu_driver/platform.hpp"
#include "ipu_recording/call_text.hpp"
#include "ipu_recording/recording_file.hpp"

namespace ipu_recording {

class RecordingPlatform final : public ipu_driver::Platform {
 public:
  // Writes the format line at once. `inner` and `file` must outlive it. One
  // recording follows one thread's calls; it takes no lock.
  RecordingPlatform(ipu_driver::Platform& inner, RecordingFile& file);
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
  ipu_driver::Platform& device_platform(std::string_view path) override;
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
  // " -> ", `text` and the end of the line, after a request already written.
  void write_result(std::string_view text);
  // The text of a read ("read 0x302c -> 0x1") or a write into buffer_.
  void access_line(const volatile void* address, std::uint32_t value, bool is_read);

  ipu_driver::Platform* inner_;
  RecordingFile* file_;
  AddressBook book_;
  std::optional<Round> round_;
  std::optional<Fold> fold_;
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace ipu_recording
