#pragma once
// A C600 card and its kernel driver behind the driver's Platform seam.
//
// "/dev/ipu0" is a register-level model of the card: the device file with its
// requests, the configuration space as registers with behaviour (autoloader,
// host-sync marks, exchange buffers, CCSR, the loader setup register, the
// per-tile debug windows with the TDI protocol), the secondary bootloader's
// side of the load, and 1472 tiles that run what was loaded in the tile
// interpreter. Every rule the host must keep is checked; a broken rule makes
// the card behave as a real one would (no acknowledgement, an error status)
// and leaves a diagnostic. Time is virtual: register accesses and sleeps
// advance it, so every time-out of the driver is exact and instant.
//
// Host buffers are real pre-faulted mappings of the process, which the card
// reads when the bootloader takes a batch; the signal mask is kept by the
// card, not applied to the process, and stop signals come from a fault at a
// chosen time of the card's clock.
//
// The device file may be open several times, but only the open file that
// holds the card's exclusive lock (lock_exclusive) may map or drive it; any
// other is refused with EBUSY and a diagnostic.
//
// A SimulatedC600 is card 0 of its host; set_card_count adds independent
// cards "/dev/ipu1" and on, each a Platform of its own with its own clock,
// which device_platform hands out by path. Each card is driven by one
// thread at a time; different cards may be driven concurrently.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipu_driver/platform.hpp"
#include "ipu_sim/knobs.hpp"
#include "ipu_sim/trace.hpp"

namespace ipu_sim {

// The device file of card 0; card N is "/dev/ipuN".
inline constexpr char device_path[] = "/dev/ipu0";
[[nodiscard]] std::string card_path(std::uint32_t index);
inline constexpr std::uint32_t tile_count = 1472;
inline constexpr std::uint32_t context_count = 16;

// What a test reads to prove that the host released everything.
struct Release {
  std::uint32_t opens = 0;
  std::uint32_t closes = 0;
  std::uint32_t window_maps = 0;
  std::uint32_t window_unmaps = 0;
  std::uint32_t buffer_attaches = 0;
  std::uint32_t buffer_detaches = 0;
  std::uint32_t anonymous_maps = 0;
  std::uint32_t anonymous_unmaps = 0;
  bool device_open = false;
  bool window_mapped = false;
  std::uint32_t attached_buffers = 0;    // attached now
  std::uint32_t anonymous_mappings = 0;  // mapped now
  // Whether the exchange-buffer guard was ever created (the card saw the
  // loading configuration written).
  bool guard_seen = false;
};

// The kernel driver's monitoring state, as the requests left it.
struct Monitoring {
  bool monitoring = true;  // on until "stop monitoring"
  bool accumulating_errors = false;
  bool reset_notified = false;
  std::optional<std::uint32_t> secondary_id;
  std::uint32_t icu_resets = 0;  // ICU reset requests answered
};

// What the device side of the load did.
struct LoadRecord {
  std::uint32_t bootloader_tiles = 0;  // tiles the autoloader placed it on
  std::uint32_t bootloader_bytes = 0;
  std::uint32_t batches = 0;  // batches taken
  bool sentinel_seen = false;
  std::optional<std::uint32_t> final_mark;
  std::uint32_t tiles_loaded = 0;
  std::uint32_t tiles_started = 0;
};

// A tile after the application started.
struct TileRun {
  std::uint32_t state = 0;  // context 0 state
  std::uint32_t pc = 0;
  std::uint32_t status = 0;
  std::uint64_t instructions = 0;
};

// One instruction a traced tile executed.
struct ExecutedInstruction {
  std::uint32_t tile = 0;
  std::uint32_t pc = 0;
  std::uint32_t word = 0;
  std::string disassembly;
  std::string effect;  // the register or memory it wrote
};

class SimulatedC600 final : public ipu_driver::Platform {
 public:
  SimulatedC600();
  explicit SimulatedC600(Latencies latencies, Faults faults = {});
  ~SimulatedC600() override;
  SimulatedC600(const SimulatedC600&) = delete;
  SimulatedC600& operator=(const SimulatedC600&) = delete;

  // The Platform.
  int open(const char* path, int flags) override;
  int close(int fd) override;
  int lock_exclusive(int fd) override;
  int list_devices(std::vector<std::string>& paths) override;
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
  // Advances the card's clock. A stop signal of the card's fault that falls
  // within the sleep ends it at the signal's time; the stop request belongs
  // to the host, so every card's later sleeps return it too.
  int sleep_for(std::chrono::nanoseconds duration) override;
  int stop_signal() override;

  // Returns the card to power-up, as a new card with its present latencies
  // and faults would be (its added cards aside): registers, write counts,
  // tiles, trace, diagnostics, hooks and what tests read back start afresh,
  // and a fault counts its calls from the start again. It costs what the
  // last run touched, not a new card, so that a fuzz target can reset one
  // card for every input. The host should have released the card first: a
  // descriptor or window it still holds is no longer the card's, and its
  // host buffer mappings stay its own.
  void reset();

  // The host's cards: this one is card 0; `count` cards in all, "/dev/ipu0"
  // to "/dev/ipu{count-1}". Added cards have this card's latencies and no
  // faults; a count below the present one removes none.
  void set_card_count(std::uint32_t count);
  [[nodiscard]] std::uint32_t card_count() const;
  // Card `index` of the host (this one for 0); index below card_count().
  [[nodiscard]] SimulatedC600& card(std::uint32_t index);
  [[nodiscard]] const std::string& path() const;

  // Knobs; they may be changed between calls.
  [[nodiscard]] Latencies& latencies();
  [[nodiscard]] Faults& faults();
  // The device side of the load answers without copying frames into tile
  // memory and without running the tiles (for measuring the host's side).
  void set_copy_frames(bool copy);

  // The trace and the diagnostics (kept whether or not the trace is on).
  [[nodiscard]] Trace& trace();
  // Every broken rule the card saw, in order.
  [[nodiscard]] const std::vector<std::string>& diagnostics() const;
  // What fails a run on this card: the broken rules, except the release
  // steps that follow an injected fault (a buffer left attached after a
  // detach that was made to fail), and every access the card does not know.
  [[nodiscard]] const std::vector<std::string>& violations() const;

  // Hands the card the configuration image the host was given (CONFIG).
  // From then on the card checks at the first autoloader job that the
  // configuration space holds every record's value, and refuses writes to
  // registers outside it and outside the load protocol before the
  // application's initial synchronisation. An image the card cannot read
  // is ignored: the host has to refuse it.
  void expect_configuration(std::span<const std::uint8_t> image);
  // Every ioctl request issued through the device file, in order.
  [[nodiscard]] const std::vector<unsigned long>& ioctl_requests() const;

  [[nodiscard]] Release release() const;
  // Whether the host's signal mask (kept by the card, not applied to the
  // process) blocks `signal`.
  [[nodiscard]] bool signal_blocked(int signal) const;
  // Closed and unmapped exactly once, and every host buffer detached and
  // unmapped: the release of one run of the device.
  [[nodiscard]] bool released_cleanly() const;
  // The exchange buffers hold their operational values and the CCSR the
  // value it had before the loading configuration was written (true when the
  // guard never ran).
  [[nodiscard]] bool exchange_restored() const;

  // The card's state without any side effect, for tests.
  [[nodiscard]] std::uint32_t peek(std::uint32_t offset) const;
  // Sets a register's content as the device side would (no trace, no time).
  void poke(std::uint32_t offset, std::uint32_t value);
  // Sets the state of a context the tile model does not run (1 to 15), or
  // of context 0 before the application starts.
  void set_context_state(std::uint32_t tile, std::uint32_t context, std::uint32_t state);
  // A register that was written by the host, and how often.
  [[nodiscard]] std::uint32_t write_count(std::uint32_t offset) const;
  // Advances virtual time as the card's own activity would.
  void advance(std::chrono::nanoseconds duration);

  [[nodiscard]] const Monitoring& monitoring() const;
  [[nodiscard]] const LoadRecord& load_record() const;
  [[nodiscard]] std::optional<TileRun> tile_run(std::uint32_t tile) const;
  // The tile's memory from 0x4C000 up to the end of the image it was given
  // (empty when it has none).
  [[nodiscard]] std::vector<std::uint8_t> dump_tile(std::uint32_t tile) const;
  // Reads tile memory (unwritten bytes read as zero).
  [[nodiscard]] std::vector<std::uint8_t> read_tile_memory(std::uint32_t tile,
                                                           std::uint32_t address,
                                                           std::uint32_t length) const;
  // Calls `hook` on the host's thread when the load begins (the host starts
  // the autoloader's first job), before the card answers it.
  void on_load_start(std::function<void()> hook);
  // Calls `hook` for each instruction the tile executes.
  void trace_tile(std::uint32_t tile, std::function<void(const ExecutedInstruction&)> hook);

  // The card's blocks (card.hpp).
  struct Card;

 private:
  SimulatedC600(SimulatedC600& host, std::uint32_t index);

  std::unique_ptr<Card> card_;
  // The host's further cards, owned by card 0; each of them points back.
  std::vector<std::unique_ptr<SimulatedC600>> cards_;
  SimulatedC600* host_ = this;
  // The host's stop request (kept by card 0), as a process's: the first stop
  // signal any card delivered. Cards are driven by threads of their own.
  std::atomic<int> stop_{0};
};

}  // namespace ipu_sim
