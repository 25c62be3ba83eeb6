#pragma once
// The device file "/dev/ipuN": its open descriptors, the card's exclusive
// lock, which alone may drive the card, what the open file holding it has
// done (attached the IPU, set its id), and the one shared mapping of the
// configuration BAR. Misuse fails with the errno a Linux kernel driver gives
// for it.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "card_context.hpp"
#include "config_space.hpp"

namespace ipu_sim {

class DeviceFile {
 public:
  DeviceFile(CardContext& card, ConfigSpace& space, const std::string& path)
      : card_(card), space_(space), path_(path) {}

  // The Platform's calls on the device file, as SimulatedC600 has them.
  [[nodiscard]] int open(const char* path, int flags);
  [[nodiscard]] int lock(int fd);
  [[nodiscard]] void* mmap(std::size_t length, int protection, int flags, int fd, off_t offset);
  [[nodiscard]] int munmap(void* address, std::size_t length);

  // The close, in its steps: the descriptor given up (nothing when `fd` is
  // not open; true when it held the lock), and the call's outcome.
  [[nodiscard]] std::optional<bool> release_descriptor(int fd);
  [[nodiscard]] int close_failed(int fd, int error);
  [[nodiscard]] int closed(int fd);

  // 0 when `fd` is the open file holding the lock; else the errno of the
  // refusal (EBADF for a descriptor that is not open, EBUSY with a
  // diagnostic for one that does not hold the lock).
  [[nodiscard]] int check_driver(int fd, const char* call);

  // What the open file holding the lock did.
  [[nodiscard]] bool attached() const { return attached_; }
  void attach() { attached_ = true; }
  void set_id() { id_set_ = true; }

  [[nodiscard]] bool mapped() const { return mapped_; }
  // The last lock attempt found the file of the `locked_by` fault held: the
  // host's sleeps are real until the next attempt.
  [[nodiscard]] bool held_for_real() const { return held_for_real_; }

  // For the card's release read-back.
  [[nodiscard]] std::uint32_t opens() const { return opens_; }
  [[nodiscard]] std::uint32_t closes() const { return closes_; }
  [[nodiscard]] std::uint32_t window_maps() const { return window_maps_; }
  [[nodiscard]] std::uint32_t window_unmaps() const { return window_unmaps_; }
  [[nodiscard]] bool open_now() const { return !descriptors_.empty(); }

 private:
  CardContext& card_;
  ConfigSpace& space_;
  const std::string& path_;  // the card's device file

  std::vector<int> descriptors_;  // open now
  int next_descriptor_ = 0;
  // The open file that holds the lock, and what it did.
  std::optional<int> owner_;
  bool attached_ = false;
  bool id_set_ = false;
  // The window is mapped; the mapping outlives a close, as it does on Linux.
  bool mapped_ = false;
  bool held_for_real_ = false;

  std::uint32_t opens_ = 0;
  std::uint32_t closes_ = 0;
  std::uint32_t window_maps_ = 0;
  std::uint32_t window_unmaps_ = 0;
};

}  // namespace ipu_sim
