#pragma once
// A Platform that answers every call from a recording: register reads give
// the recorded values, ioctls the recorded results and records, the clock the
// recorded times. Each call the host makes is rendered as the recording
// Platform would have written it and compared with the next recorded call;
// the first one that differs (another call, another offset, another written
// value, another record) is the divergence, and from then on every call
// fails (reads give all ones, the clock jumps far ahead) so that the host's
// run ends quickly by its own error paths.
//
// With a card, the host's side of the recording is also played to that card:
// every call is passed on to it, and each read (and each call's result) the
// card answers differently from the recording is kept as a difference, while
// the host still sees the recorded answers and so walks the recorded run.
// The host's buffers are then the card's own mappings, so the card reads what
// the host wrote into them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipu_driver/platform.hpp"
#include "ipu_recording/call_text.hpp"
#include "ipu_recording/parse.hpp"

namespace ipu_replay {

// Where the host left the recording.
struct Divergence {
  std::size_t line = 0;  // the recording's line (0: after its last line)
  std::string where;     // "recording line 12", "recording line 12 (round 3 of 5)"
  std::string expected;  // the recorded call, "" when the recording had ended
  std::string actual;    // the host's call, "" when the host had ended
  std::string message;   // the whole diagnostic

  [[nodiscard]] std::string display() const { return message; }
};

// A read (or a call's result) the card answered otherwise than recorded.
struct Difference {
  std::size_t line = 0;
  std::string call;             // "read 0x302c"
  std::string recorded;         // "0x1"
  std::string card;             // "0x0", the card's first differing answer
  std::uint64_t rounds = 1;     // rounds of the recorded fold
  std::uint64_t differing = 1;  // how many of them differ
  std::uint64_t first_round = 0;

  [[nodiscard]] std::string display() const;
};

class ReplayPlatform final : public ipu_driver::Platform {
 public:
  // `recording` (and `card`, when given) must outlive the platform.
  explicit ReplayPlatform(const ipu_recording::Recording& recording,
                          ipu_driver::Platform* card = nullptr);
  ~ReplayPlatform() override;
  ReplayPlatform(const ReplayPlatform&) = delete;
  ReplayPlatform& operator=(const ReplayPlatform&) = delete;

  int open(const char* path, int flags) override;
  int close(int fd) override;
  int lock_exclusive(int fd) override;
  int list_devices(std::vector<std::string>& paths) override;
  // A recording is of one card: this platform serves every path (and, with
  // a card, plays the calls to the card that serves `path`).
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
  // 0, or the stop signal of the recorded sleep that a signal ended (and
  // from then on, as the recorded process's sleeps would).
  int sleep_for(std::chrono::nanoseconds duration) override;
  int stop_signal() override;

  // The host's run ended with `status`: every recorded call must have been
  // made, and the recorded run must have ended with the same status.
  void finish(int status);

  [[nodiscard]] const std::optional<Divergence>& divergence() const { return divergence_; }
  // The recorded run ended inside the call the host has now reached.
  [[nodiscard]] bool reached_crash() const { return reached_crash_; }
  [[nodiscard]] const std::vector<Difference>& differences() const { return differences_; }
  // Reads compared with the card (one per round of a fold).
  [[nodiscard]] std::uint64_t reads_checked() const { return reads_checked_; }

 private:
  struct Expected {
    const ipu_recording::RecordedCall* call = nullptr;
    std::uint64_t round = 0;
    // 0: the fold's read; 1..: its clock calls.
    std::size_t step = 0;
    std::string request;
    ipu_recording::CallKind kind = ipu_recording::CallKind::Read;
  };

  [[nodiscard]] std::optional<Expected> peek() const;
  void advance();
  // Compares the host's call with the next recorded one; on a match returns
  // it and moves past it, else records the divergence.
  const ipu_recording::RecordedCall* take(ipu_recording::CallKind kind, const std::string& request,
                                          std::uint64_t* round = nullptr);
  void diverge(const std::optional<Expected>& expected, const std::string& actual);
  [[nodiscard]] bool live() const { return !divergence_ && !reached_crash_; }
  void differ(const ipu_recording::RecordedCall& call, std::uint64_t round, std::string recorded,
              std::string card);

  const ipu_recording::Recording* recording_;
  ipu_driver::Platform* card_;
  ipu_recording::AddressBook book_;

  std::size_t next_ = 0;     // index of the next recorded call
  std::uint64_t round_ = 0;  // round of a fold
  std::size_t step_ = 0;     // step within the round

  std::optional<Divergence> divergence_;
  bool reached_crash_ = false;
  std::chrono::nanoseconds dead_clock_{0};
  int stop_ = 0;

  // The window the host was given: the card's, or one of our own.
  std::unique_ptr<std::uint32_t[]> own_window_;
  std::uint32_t* window_ = nullptr;
  std::uint32_t* card_window_ = nullptr;
  int card_fd_ = -1;
  // Host buffers: ours (unmapped by us) or the card's.
  struct Mapping {
    void* address = nullptr;
    std::size_t length = 0;
    bool card = false;
  };
  std::vector<Mapping> mappings_;

  std::vector<Difference> differences_;
  std::uint64_t reads_checked_ = 0;
};

}  // namespace ipu_replay
