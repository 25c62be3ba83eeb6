#pragma once
// The simulated card's state, shared by the source files that model its
// parts. Each part keeps its own small struct; the tiles live behind an
// opaque pointer so that only tiles.cpp and tile_debug.cpp see the
// interpreter.

#include <signal.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "batch_snapshot.hpp"
#include "demand_zero.hpp"
#include "ipu_sim/hardware.hpp"
#include "ipu_sim/simulated_c600.hpp"

namespace ipu_sim {

// What the last session left in the registers the host must clear or
// write before use: the final mark of its load of 1472 tiles, and its
// placement job's control word with the busy bit clear.
inline constexpr std::uint32_t power_up_mark = 0x17;
inline constexpr std::uint32_t power_up_sync_control = 0x1;
inline constexpr std::uint32_t power_up_autoloader_control = 0xB7E3F;

// The open file that holds the card's lock, which alone may drive it.
struct DeviceFile {
  bool open = false;  // a descriptor holds the lock
  int fd = -1;
  bool attached = false;
  bool id_set = false;
  bool mapped = false;
};

struct AttachedBuffer {
  std::uint32_t index = 0;
  std::uint32_t size = 0;
  std::uintptr_t address = 0;
  // The host unmapped the pages while they were attached: the card no
  // longer reads them.
  bool unmapped = false;
};

struct Autoloader {
  // Power-up leaves the control register as the last session's job left
  // it; the host must write 0 before it feeds the FIFO.
  bool reset = false;
  std::vector<std::uint32_t> fifo;
  std::uint32_t undrained = 0;  // FIFO words no control read has drained yet
  std::uint32_t descriptor = 0;
  std::uint32_t control = 0;  // last control word written, busy bit aside
  std::uint32_t job = 0;      // running job (1 or 2), 0 when idle
  std::uint32_t busy_reads_left = 0;
  bool stuck = false;
  // Job 1 took the FIFO: the bootloader as the card holds it.
  std::vector<std::uint8_t> staged;
};

// The secondary bootloader's side of the load.
struct Bootloader {
  enum class Phase : std::uint8_t {
    Absent,     // no tile runs the bootloader: marks are never answered
    Batches,    // waiting for mark 1 with the next batch
    Sentinel,   // all batches taken: mark 1 must come with the sentinel
    FinalMark,  // waiting for the final mark
    Running,    // the application runs; the bootloader is gone
    Broken,     // a rule was broken; the tiles answer nothing more
  };
  Phase phase = Phase::Absent;
  std::uint32_t tiles = 0;  // tiles placed, from 0
  std::uint32_t next_batch = 0;
  std::vector<bool> loaded;  // by physical tile
  // The last tile taken: the bootloader takes tiles in ascending order.
  std::optional<std::uint32_t> last_tile;
};

struct Marks {
  // Reads that still show the host's mark before the device writes 0.
  std::uint32_t ack_reads_left = 0;
  // The device holds the host's mark: it does the work of its phase at the
  // read that returns the answer.
  bool acknowledging = false;
  std::uint32_t held = 0;
  // The batch's bytes (descriptor area and frames) as they were at the mark
  // write, to see the host write the buffer while the device holds it.
  BatchSnapshot batch_at_mark;
  // The device raises the mark again after the 0 was seen once.
  bool raise_after_ack = false;
};

class TileArray;

struct SimulatedC600::State {
  State(Latencies l, Faults f);
  // A card at power-up on the memory of one that was reset: the window and
  // write counts cleared, the tile array emptied (see reset()).
  State(Latencies l, Faults f, DemandZeroWords reused_window, DemandZeroWords reused_writes,
        std::unique_ptr<TileArray> reused_tiles);
  ~State();

  Latencies latencies;
  Faults faults;
  std::string path = device_path;
  bool copy_frames = true;
  std::chrono::nanoseconds clock{0};

  Trace trace;
  std::vector<std::string> diagnostics;
  std::vector<std::string> violations;
  // An injected fault has changed what the card did: the host's release and
  // restore steps after it follow from the fault, not from a broken host.
  bool fault_fired = false;
  // The stop signal of the faults has reached the host.
  bool stop_delivered = false;
  // The last lock attempt found the file of `locked_by` held: the host's
  // sleeps are real until the next attempt.
  bool held_for_real = false;
  // The configuration the host was given, offset -> last record's value.
  std::optional<std::map<std::uint32_t, std::uint32_t>> configuration;
  // The autoloader has started a job since power-up (the load has begun).
  bool autoloader_started = false;
  std::function<void()> load_started;
  // A register outside the load protocol changed under the load.
  bool configuration_disturbed = false;
  std::vector<unsigned long> ioctl_requests;
  std::vector<std::uint32_t> failure_hits;

  Release release;
  LoadRecord load;

  DeviceFile file;
  std::vector<int> descriptors;  // open now
  int next_descriptor = 0;
  Monitoring monitoring;
  // The configuration window: real memory, returned by mmap; each word is
  // the register's current content.
  DemandZeroWords window;
  DemandZeroWords writes;  // the host's writes, by word index
  // The host's anonymous mappings by address. The kernel driver pins an
  // attached buffer's pages, so they must have been faulted in: mapped with
  // MAP_POPULATE, or populated for writing once mapped.
  struct AnonymousMapping {
    std::size_t length = 0;
    bool populated = false;
    bool huge_pages = false;  // advised to transparent huge pages
  };
  std::map<std::uintptr_t, AnonymousMapping> anonymous;
  std::map<std::uint32_t, AttachedBuffer> buffers;
  sigset_t signal_mask;

  Autoloader autoloader;
  Bootloader bootloader;
  Marks marks;
  std::optional<std::uint32_t> ccsr_before_loading;

  std::unique_ptr<TileArray> tiles;

  // The fault for this call, if one is due (counts the call).
  [[nodiscard]] const CallFailure* failure_due(PlatformCall call, unsigned long request = 0);

  // 0 when `fd` is the open file holding the lock; else the errno of the
  // refusal (EBADF for a descriptor that is not open, EBUSY with a
  // diagnostic for one that does not hold the lock).
  [[nodiscard]] int check_driver(int fd, const char* call);

  // Trace helpers: nothing is formatted unless the trace is on.
  void note(Transaction::Kind kind, std::uint64_t address, std::uint64_t value, std::int64_t result,
            std::string text);
  [[nodiscard]] bool tracing() const { return trace.enabled(); }
  // A broken rule: kept, traced, and a violation of the host.
  void diagnose(std::string text);
  // A broken rule of the release (a host buffer unmapped or left attached):
  // a violation unless an injected fault came first.
  void diagnose_release(std::string text);
  // At the close of the file that held the lock: every state the card
  // keeps that the next user of the card would trip over (exchange buffers
  // or the CCSR not restored, a context stopped and not released, the
  // kernel driver's monitoring not brought back after the ICU reset), each a
  // release violation.
  void check_left_state();
  // A host access the card does not know: traced and a violation, never
  // fatal to the model.
  void unknown(std::uint64_t address, std::string text);
  // An injected fault took effect.
  void fired() { fault_fired = true; }

  [[nodiscard]] std::uint32_t& word(std::uint32_t offset) { return window[offset / 4]; }
  [[nodiscard]] std::uint32_t word(std::uint32_t offset) const { return window[offset / 4]; }

  // The configuration space, by offset (already checked: aligned, inside).
  [[nodiscard]] std::uint32_t read_register(std::uint32_t offset);
  void write_register(std::uint32_t offset, std::uint32_t value);

  // Parts of the card.
  [[nodiscard]] int request(unsigned long request, std::uintptr_t argument);
  [[nodiscard]] std::uint32_t read_autoloader_control();
  void write_autoloader(std::uint32_t offset, std::uint32_t value);
  [[nodiscard]] std::uint32_t read_mark();
  void write_mark(std::uint32_t value);
  // The device answers the mark it holds: false when it never will.
  [[nodiscard]] bool answer_mark();
  // A host write to a register that is not part of the load protocol.
  void configuration_write(std::uint32_t offset, std::uint32_t value);
  // Whether the captured configuration is in place (checked at the first
  // autoloader job).
  [[nodiscard]] bool configuration_in_place();
  void write_exchange(std::uint32_t offset, std::uint32_t value);

  // The device side of the load, on a mark from the host.
  [[nodiscard]] bool take_mark(std::uint32_t mark);
  // The bytes of the transport buffer the batch covers: the descriptor area
  // and every frame a descriptor reaches.
  [[nodiscard]] std::span<const std::uint8_t> batch_bytes() const;
  [[nodiscard]] bool take_batch();
  [[nodiscard]] bool take_sentinel();
  [[nodiscard]] bool take_final_mark(std::uint32_t mark);
  void place_bootloader(std::uint32_t tiles);
  [[nodiscard]] const AttachedBuffer* transport() const;
  [[nodiscard]] bool loading_configuration_ok();
};

// Exchange-buffer register index for an offset, or -1.
[[nodiscard]] int exchange_buffer_index(std::uint32_t offset);
[[nodiscard]] std::uint32_t exchange_buffer_address(std::uint32_t instance);
[[nodiscard]] std::uint32_t exchange_buffer_control(std::uint32_t request_id);

}  // namespace ipu_sim
