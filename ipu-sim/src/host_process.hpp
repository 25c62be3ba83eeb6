#pragma once
// The host process as the card sees it through the platform: its host
// buffer mappings (real private anonymous memory of the process, which the
// kernel driver pins when one is attached) and its signal mask, which the
// card keeps rather than applies.

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <map>

#include "card_context.hpp"

namespace ipu_sim {

struct AnonymousMapping {
  std::size_t length = 0;
  // The kernel driver pins an attached buffer's pages, so they must have
  // been faulted in: mapped with MAP_POPULATE, or populated for writing
  // once mapped.
  bool populated = false;
  bool huge_pages = false;  // advised to transparent huge pages
};

class HostProcess {
 public:
  explicit HostProcess(CardContext& card) : card_(card) { sigemptyset(&signal_mask_); }

  // The Platform's calls, as SimulatedC600 has them.
  [[nodiscard]] void* map(std::size_t length, int flags);
  [[nodiscard]] int advise(void* address, std::size_t length, int advice);
  [[nodiscard]] int signal_mask(int how, const sigset_t* set, sigset_t* old_set);
  // The unmap, in its steps: 0 when `address` and `length` are one whole
  // mapping and no fault fails the call, else the call's failure; then the
  // unmap itself.
  [[nodiscard]] int check_unmap(void* address, std::size_t length);
  [[nodiscard]] int unmap(void* address, std::size_t length);

  // The mapping [address, address + size) lies in, and where that mapping
  // starts; nothing when no one mapping holds all of it.
  struct Found {
    const AnonymousMapping* mapping = nullptr;
    std::uintptr_t start = 0;
  };
  [[nodiscard]] Found find(std::uint64_t address, std::size_t size) const;

  [[nodiscard]] bool blocked(int signal) const { return sigismember(&signal_mask_, signal) == 1; }

  // For the card's release read-back.
  [[nodiscard]] std::uint32_t maps() const { return maps_; }
  [[nodiscard]] std::uint32_t unmaps() const { return unmaps_; }
  [[nodiscard]] std::uint32_t mappings() const {
    return static_cast<std::uint32_t>(mappings_.size());
  }

 private:
  CardContext& card_;
  std::map<std::uintptr_t, AnonymousMapping> mappings_;  // by address
  std::uint32_t maps_ = 0;
  std::uint32_t unmaps_ = 0;
  sigset_t signal_mask_;
};

}  // namespace ipu_sim
