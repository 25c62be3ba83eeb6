// The card as a whole: its blocks put together, the knobs, the virtual
// clock and what tests read back.

#include <pthread.h>
#include <signal.h>

#include <algorithm>

#include <fmt/format.h>

#include "card.hpp"
#include "ipu_sim/hardware.hpp"
#include "register_map.hpp"

namespace ipu_sim {

SimulatedC600::Card::Card(Latencies latencies, Faults faults, std::string path)
    : Card(latencies, std::move(faults), std::move(path), ConfigSpace(),
           std::make_unique<TileArray>(tile_count)) {}

// The blocks are built in the order Card declares them, not the order written here. Each takes
// references to blocks built before it, so context, space and tiles must stay declared ahead of
// their users. `this->path` is needed because the parameter of the same name has been moved from
// by then.
SimulatedC600::Card::Card(Latencies latencies, Faults faults, std::string path,
                          ConfigSpace reused_space, std::unique_ptr<TileArray> reused_tiles)
    : path(std::move(path)),
      context(latencies, std::move(faults)),
      space(std::move(reused_space)),
      exchange(context, space),
      configuration(context, space),
      file(context, space, this->path),
      host(context),
      driver(context, file, host),
      tiles(std::move(reused_tiles)),
      tile_debug(context, *tiles),
      bootloader(context, space, exchange, configuration, driver, *tiles),
      autoloader(context, space, driver.monitoring(), configuration, bootloader),
      host_sync(context, space, bootloader) {
  // Power-up: the registers the host must clear or write before use hold
  // what the last session left.
  for (const Register& r : registers()) {
    // A zero reset value needs no write, since the space arrives new or cleared.
    if (r.reset != 0) space.word(r.offset) = r.reset;
  }
}

SimulatedC600::Card::~Card() = default;

void SimulatedC600::Card::check_left_state() {
  driver.check_left_buffers();
  exchange.check_left();
  tile_debug.check_left();
  driver.check_left_monitoring();
}

SimulatedC600::SimulatedC600() : SimulatedC600(Latencies{}, Faults{}) {}

SimulatedC600::SimulatedC600(Latencies latencies, Faults faults)
    : card_(std::make_unique<Card>(latencies, std::move(faults), device_path)) {}

// The further card copies the host's latencies as they stand now and starts without faults;
// turning the host's knobs later does not reach it. Its host_ leads to card 0, which keeps the
// list of cards and the stop signal for all of them.
SimulatedC600::SimulatedC600(SimulatedC600& host, std::uint32_t index)
    : card_(std::make_unique<Card>(host.card_->context.latencies, Faults{}, card_path(index))),
      host_(&host) {}

// Further cards are built with this path and list_devices reports it, so device_platform can match
// the two as plain strings.
std::string card_path(std::uint32_t index) { return fmt::format("/dev/ipu{}", index); }

// Only ever grows the set: a count at or below the present one changes nothing. On a host with
// card 0 alone, a count of 3 adds cards 1 and 2.
void SimulatedC600::set_card_count(std::uint32_t count) {
  SimulatedC600& host = *host_;
  while (host.card_count() < count) {
    const auto index = host.card_count();
    host.cards_.push_back(std::unique_ptr<SimulatedC600>(new SimulatedC600(host, index)));
  }
}

std::uint32_t SimulatedC600::card_count() const {
  return static_cast<std::uint32_t>(host_->cards_.size() + 1);
}

// Card 0 is the host itself and is not in cards_, so card 2 sits at position 1. An index past the
// last card makes at() throw.
SimulatedC600& SimulatedC600::card(std::uint32_t index) {
  return index == 0 ? *host_ : *host_->cards_.at(index - 1);
}

const std::string& SimulatedC600::path() const { return card_->path; }

int SimulatedC600::list_devices(std::vector<std::string>& paths) {
  paths.clear();
  for (std::uint32_t i = 0; i < card_count(); ++i) paths.push_back(card_path(i));
  return 0;
}

ipu_driver::Platform& SimulatedC600::device_platform(std::string_view path) {
  for (std::uint32_t i = 0; i < card_count(); ++i) {
    if (card(i).path() == path) return card(i);
  }
  // No card there: card 0 answers, and its open fails with ENOENT as the
  // system's would.
  return *host_;
}

SimulatedC600::~SimulatedC600() { card_->context.trace.flush(); }

// Replaces the card by a newly built one that keeps the latencies, faults, path and memory. Clock,
// trace, diagnostics, counters and copy_frames start afresh, and references handed out earlier,
// such as those from trace() or faults(), dangle afterwards.
void SimulatedC600::reset() {
  Card& used = *card_;
  used.context.trace.flush();
  // Only what a run touched is cleared: the configuration space's touched
  // pages, and the tiles that came into being.
  used.space.clear();
  used.tiles->clear();
  // `used` still refers to the old card here: the assignment destroys it only once the new one is
  // complete.
  card_ = std::make_unique<Card>(used.context.latencies, used.context.faults, used.path,
                                 std::move(used.space), std::move(used.tiles));
  // The stop signal is shared by all cards, so only a reset of card 0 clears it.
  if (host_ == this) stop_ = 0;
}

std::chrono::nanoseconds SimulatedC600::now() { return card_->context.clock; }

// Returns 0 after a full sleep, else the number of the stop signal. Once a signal is stored, each
// later sleep on whichever card returns it at once, without moving the clock.
int SimulatedC600::sleep_for(std::chrono::nanoseconds duration) {
  if (const int stop = host_->stop_.load(); stop != 0) return stop;
  Card& c = *card_;
  CardContext& s = c.context;
  const auto& fault = s.faults.stop_signal;
  const std::chrono::nanoseconds step = std::max(duration, std::chrono::nanoseconds::zero());
  // With the clock at 5 ms, a 10 ms sleep and a signal due at 12 ms, 15 >= 12 holds and the sleep
  // ends with the clock at 12 ms, not 15.
  if (fault && !c.stop_delivered && s.clock + step >= fault->at) {
    // The signal arrives at its time, or became pending while the host was
    // busy between sleeps; either way this sleep takes it.
    s.clock = std::max(s.clock, fault->at);
    // Kept in the card, so the fault strikes once per card and a reset arms it again.
    c.stop_delivered = true;
    s.fired();
    if (!c.host.blocked(fault->signal)) {
      // A real process would have met the signal's default action instead:
      // ended at once, the card left as it was.
      s.diagnose(fmt::format("{} reached the host unblocked: it would have ended the process "
                             "without releasing the card",
                             ipu_driver::signal_name(fault->signal)));
    }
    s.note(Transaction::Kind::Signal, 0, static_cast<std::uint64_t>(fault->signal), 0,
           ipu_driver::signal_name(fault->signal));
    int none = 0;
    // Stored only if no signal is there yet: the first one stays, and the load below returns
    // whichever won.
    host_->stop_.compare_exchange_strong(none, fault->signal);
    return host_->stop_.load();
  }
  if (c.file.held_for_real()) {
    // Another process holds the card: the host waits for it in real time,
    // and a real stop signal ends the wait. The stop signals the host has
    // blocked are blocked for the process as well, or their default action
    // would end it before the sleep could take them.
    sigset_t blocked = ipu_driver::stop_signal_set();
    // Signals the simulated host left unblocked are taken out of the set, so the process mask
    // gains only what the host blocked itself. SIG_BLOCK adds to the calling thread's mask, and
    // nothing here takes it back.
    for (const int signal : ipu_driver::stop_signals) {
      if (!c.host.blocked(signal)) sigdelset(&blocked, signal);
    }
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    // The virtual clock moves by the whole step even if a real signal cuts the wait short.
    s.clock += step;
    const int stop = ipu_driver::linux_platform().sleep_for(step);
    if (stop == 0) return 0;
    int none = 0;
    host_->stop_.compare_exchange_strong(none, stop);
    return host_->stop_.load();
  }
  // Sleeps stay out of the trace: a poll then folds into one line.
  s.clock += step;
  return 0;
}

int SimulatedC600::stop_signal() { return host_->stop_.load(); }

// Zero and negative durations are ignored, so the clock never runs backwards here. No stop signal
// is delivered either: one that falls due meanwhile is taken by the next sleep_for.
void SimulatedC600::advance(std::chrono::nanoseconds duration) {
  if (duration.count() > 0) card_->context.clock += duration;
}

Latencies& SimulatedC600::latencies() { return card_->context.latencies; }
Faults& SimulatedC600::faults() { return card_->context.faults; }
void SimulatedC600::set_copy_frames(bool copy) { card_->context.copy_frames = copy; }

Trace& SimulatedC600::trace() { return card_->context.trace; }
const std::vector<std::string>& SimulatedC600::diagnostics() const {
  return card_->context.diagnostics();
}
const std::vector<std::string>& SimulatedC600::violations() const {
  return card_->context.violations();
}
const std::vector<unsigned long>& SimulatedC600::ioctl_requests() const {
  return card_->driver.requests();
}

// The image goes to the present card's block; reset builds a new block, so it has to be given
// again after one.
void SimulatedC600::expect_configuration(std::span<const std::uint8_t> image) {
  card_->configuration.expect(image);
}

// A snapshot gathered from the device file, driver, host process and exchange. The counts begin
// with the present card, so a reset starts them over.
Release SimulatedC600::release() const {
  const Card& c = *card_;
  Release r;
  r.opens = c.file.opens();
  r.closes = c.file.closes();
  r.window_maps = c.file.window_maps();
  r.window_unmaps = c.file.window_unmaps();
  r.buffer_attaches = c.driver.attaches();
  r.buffer_detaches = c.driver.detaches();
  r.anonymous_maps = c.host.maps();
  r.anonymous_unmaps = c.host.unmaps();
  r.device_open = c.file.open_now();
  r.window_mapped = c.file.mapped();
  r.attached_buffers = c.driver.attached();
  r.anonymous_mappings = c.host.mappings();
  r.guard_seen = c.exchange.guard_seen();
  return r;
}

bool SimulatedC600::signal_blocked(int signal) const { return card_->host.blocked(signal); }

// Exactly one open and one close are required, so a card never opened does not pass. The window
// may have been mapped once or not at all, and buffers any number of times as long as each count
// matches its opposite.
bool SimulatedC600::released_cleanly() const {
  const Release r = release();
  return r.opens == 1 && r.closes == 1 && r.window_maps == r.window_unmaps &&
         r.window_unmaps <= 1 && !r.device_open && !r.window_mapped && r.attached_buffers == 0 &&
         r.anonymous_mappings == 0 && r.buffer_attaches == r.buffer_detaches &&
         r.anonymous_maps == r.anonymous_unmaps;
}

bool SimulatedC600::exchange_restored() const { return card_->exchange.restored(); }

// Offsets beyond the last register or not on a 4-byte boundary read as all ones, which a register
// could also hold.
std::uint32_t SimulatedC600::peek(std::uint32_t offset) const {
  if (offset > hw::last_register || offset % 4 != 0) return 0xFFFFFFFF;
  if (in_tile_debug_windows(offset)) {
    const std::uint32_t relative = offset - hw::tile_debug_base;
    // The quotient picks the debug window and the remainder the 32-bit word in it: one stride plus
    // 8 bytes is window 1, word 2.
    return card_->tile_debug.peek(relative / hw::tile_debug_stride,
                                  relative % hw::tile_debug_stride / 4);
  }
  return card_->space.word(offset);
}

void SimulatedC600::poke(std::uint32_t offset, std::uint32_t value) {
  if (offset > hw::last_register || offset % 4 != 0) return;
  if (in_tile_debug_windows(offset)) {
    const std::uint32_t relative = offset - hw::tile_debug_base;
    card_->tile_debug.poke(relative / hw::tile_debug_stride, relative % hw::tile_debug_stride / 4,
                           value);
    return;
  }
  card_->space.word(offset) = value;
}

void SimulatedC600::set_context_state(std::uint32_t tile, std::uint32_t context,
                                      std::uint32_t state) {
  card_->tiles->set_context_state(tile, context, state);
}

// An invalid offset gives 0, the same as a register never written.
std::uint32_t SimulatedC600::write_count(std::uint32_t offset) const {
  if (offset > hw::last_register || offset % 4 != 0) return 0;
  return card_->space.write_count(offset);
}

const Monitoring& SimulatedC600::monitoring() const { return card_->driver.monitoring(); }
const LoadRecord& SimulatedC600::load_record() const { return card_->bootloader.record(); }

std::optional<TileRun> SimulatedC600::tile_run(std::uint32_t tile) const {
  return card_->tiles->run_result(tile);
}

std::vector<std::uint8_t> SimulatedC600::dump_tile(std::uint32_t tile) const {
  return card_->tiles->dump(tile);
}

std::vector<std::uint8_t> SimulatedC600::read_tile_memory(std::uint32_t tile, std::uint32_t address,
                                                          std::uint32_t length) const {
  return card_->tiles->read(tile, address, length);
}

// The hook belongs to the present card's autoloader, which reset replaces, so it must be set again
// after one.
void SimulatedC600::on_load_start(std::function<void()> hook) {
  card_->autoloader.on_load_start(std::move(hook));
}

void SimulatedC600::trace_tile(std::uint32_t tile,
                               std::function<void(const ExecutedInstruction&)> hook) {
  card_->tiles->set_hook(tile, std::move(hook));
}

}  // namespace ipu_sim
