// The card as a whole: construction, knobs, the virtual clock, the trace
// helpers and what tests read back.

#include <pthread.h>
#include <signal.h>

#include <algorithm>

#include <fmt/format.h>

#include "ipu_sim/hardware.hpp"
#include "configuration.hpp"
#include "state.hpp"
#include "tiles.hpp"

namespace ipu_sim {


SimulatedC600::State::State(Latencies l, Faults f)
    : State(l, std::move(f), DemandZeroWords(hw::window_bytes / 4),
            DemandZeroWords(hw::window_bytes / 4), std::make_unique<TileArray>(tile_count)) {}

SimulatedC600::State::State(Latencies l, Faults f, DemandZeroWords reused_window,
                            DemandZeroWords reused_writes, std::unique_ptr<TileArray> reused_tiles)
    : latencies(l),
      faults(std::move(f)),
      window(std::move(reused_window)),
      writes(std::move(reused_writes)),
      tiles(std::move(reused_tiles)) {
  sigemptyset(&signal_mask);
  // Power-up: the registers the host must clear or write before use hold
  // what the last session left, the final mark of its load in the mark
  // register and its placement job in the autoloader control.
  word(hw::hsp_mark) = power_up_mark;
  word(hw::hsp_control) = power_up_sync_control;
  autoloader.control = power_up_autoloader_control;
  word(hw::autoloader_control) = power_up_autoloader_control;
}

SimulatedC600::State::~State() = default;

const CallFailure* SimulatedC600::State::failure_due(PlatformCall call, unsigned long request) {
  if (failure_hits.size() != faults.call_failures.size()) {
    failure_hits.resize(faults.call_failures.size(), 0);
  }
  const CallFailure* due = nullptr;
  for (std::size_t i = 0; i < faults.call_failures.size(); ++i) {
    const CallFailure& f = faults.call_failures[i];
    if (f.call != call) continue;
    if (call == PlatformCall::Ioctl && f.request != 0 && f.request != request) continue;
    if (++failure_hits[i] == f.occurrence && due == nullptr) due = &f;
  }
  if (due != nullptr) fired();
  return due;
}

void SimulatedC600::State::note(Transaction::Kind kind, std::uint64_t address, std::uint64_t value,
                                std::int64_t result, std::string text) {
  if (!trace.enabled()) return;
  trace.record(Transaction{kind, clock, address, value, result, std::move(text), 1});
}

void SimulatedC600::State::diagnose(std::string text) {
  if (trace.enabled()) {
    trace.record(Transaction{Transaction::Kind::Diagnostic, clock, 0, 0, 0, text, 1});
  }
  violations.push_back(text);
  diagnostics.push_back(std::move(text));
}

void SimulatedC600::State::diagnose_release(std::string text) {
  if (trace.enabled()) {
    trace.record(Transaction{Transaction::Kind::Diagnostic, clock, 0, 0, 0, text, 1});
  }
  if (!fault_fired) violations.push_back(text);
  diagnostics.push_back(std::move(text));
}

void SimulatedC600::State::check_left_state() {
  if (ccsr_before_loading) {
    for (std::uint32_t i = 0; i < hw::exchange_buffers; ++i) {
      const std::uint32_t operational = exchange_buffer_control(i / hw::exchange_primary);
      if (const std::uint32_t left = word(exchange_buffer_address(i)); left != operational) {
        diagnose_release(fmt::format("device closed with exchange buffer {} at {:#x}, not its "
                                     "operational {:#x}",
                                     i, left, operational));
      }
    }
    if (const std::uint32_t left = word(hw::ccsr); left != *ccsr_before_loading) {
      diagnose_release(fmt::format("device closed with the CCSR at {:#x}, not the {:#x} it held "
                                   "before the loading configuration",
                                   left, *ccsr_before_loading));
    }
  }
  for (std::string& line : tiles->unreleased_contexts()) {
    diagnose_release(fmt::format("device closed with {}", line));
  }
  if (!monitoring.monitoring) {
    diagnose_release("device closed with the kernel driver's monitoring stopped");
  } else if (monitoring.icu_resets != 0) {
    if (!monitoring.accumulating_errors) {
      diagnose_release("device closed with monitoring resumed after the ICU reset but no errors "
                       "accumulated");
    }
    if (!monitoring.reset_notified) {
      diagnose_release("device closed without the ICU reset notified to the kernel driver");
    }
  }
}

void SimulatedC600::State::unknown(std::uint64_t address, std::string text) {
  violations.push_back(fmt::format("unexpected access at {:#x}: {}", address, text));
  note(Transaction::Kind::Unknown, address, 0, 0, std::move(text));
}

SimulatedC600::SimulatedC600() : SimulatedC600(Latencies{}, Faults{}) {}

SimulatedC600::SimulatedC600(Latencies latencies, Faults faults)
    : state_(std::make_unique<State>(latencies, std::move(faults))) {}

SimulatedC600::SimulatedC600(SimulatedC600& host, std::uint32_t index)
    : state_(std::make_unique<State>(host.state_->latencies, Faults{})), host_(&host) {
  state_->path = card_path(index);
}

std::string card_path(std::uint32_t index) { return fmt::format("/dev/ipu{}", index); }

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

SimulatedC600& SimulatedC600::card(std::uint32_t index) {
  return index == 0 ? *host_ : *host_->cards_.at(index - 1);
}

const std::string& SimulatedC600::path() const { return state_->path; }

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

SimulatedC600::~SimulatedC600() { state_->trace.flush(); }

void SimulatedC600::reset() {
  State& used = *state_;
  used.trace.flush();
  // Only what a run touched is cleared: the window's and the write
  // counts' touched pages, and the tiles that came into being.
  used.window.clear();
  used.writes.clear();
  used.tiles->clear();
  auto fresh = std::make_unique<State>(used.latencies, used.faults, std::move(used.window),
                                       std::move(used.writes), std::move(used.tiles));
  fresh->path = used.path;
  state_ = std::move(fresh);
  if (host_ == this) stop_ = 0;
}

std::chrono::nanoseconds SimulatedC600::now() { return state_->clock; }

int SimulatedC600::sleep_for(std::chrono::nanoseconds duration) {
  if (const int stop = host_->stop_.load(); stop != 0) return stop;
  State& s = *state_;
  const auto& fault = s.faults.stop_signal;
  const std::chrono::nanoseconds step = std::max(duration, std::chrono::nanoseconds::zero());
  if (fault && !s.stop_delivered && s.clock + step >= fault->at) {
    // The signal arrives at its time, or became pending while the host was
    // busy between sleeps; either way this sleep takes it.
    s.clock = std::max(s.clock, fault->at);
    s.stop_delivered = true;
    s.fired();
    if (sigismember(&s.signal_mask, fault->signal) != 1) {
      // A real process would have met the signal's default action instead:
      // ended at once, the card left as it was.
      s.diagnose(fmt::format("{} reached the host unblocked: it would have ended the process "
                             "without releasing the card",
                             ipu_driver::signal_name(fault->signal)));
    }
    s.note(Transaction::Kind::Signal, 0, static_cast<std::uint64_t>(fault->signal), 0,
           ipu_driver::signal_name(fault->signal));
    int none = 0;
    host_->stop_.compare_exchange_strong(none, fault->signal);
    return host_->stop_.load();
  }
  if (s.held_for_real) {
    // Another process holds the card: the host waits for it in real time,
    // and a real stop signal ends the wait. The stop signals the host has
    // blocked are blocked for the process as well, or their default action
    // would end it before the sleep could take them.
    sigset_t blocked = ipu_driver::stop_signal_set();
    for (const int signal : ipu_driver::stop_signals) {
      if (sigismember(&s.signal_mask, signal) != 1) sigdelset(&blocked, signal);
    }
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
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

void SimulatedC600::advance(std::chrono::nanoseconds duration) {
  if (duration.count() > 0) state_->clock += duration;
}

Latencies& SimulatedC600::latencies() { return state_->latencies; }
Faults& SimulatedC600::faults() { return state_->faults; }
void SimulatedC600::set_copy_frames(bool copy) { state_->copy_frames = copy; }

Trace& SimulatedC600::trace() { return state_->trace; }
const std::vector<std::string>& SimulatedC600::diagnostics() const { return state_->diagnostics; }
const std::vector<std::string>& SimulatedC600::violations() const { return state_->violations; }
const std::vector<unsigned long>& SimulatedC600::ioctl_requests() const {
  return state_->ioctl_requests;
}

void SimulatedC600::expect_configuration(std::span<const std::uint8_t> image) {
  state_->configuration = configuration_records(image);
}

const Release& SimulatedC600::release() const { return state_->release; }

bool SimulatedC600::signal_blocked(int signal) const {
  return sigismember(&state_->signal_mask, signal) == 1;
}

bool SimulatedC600::released_cleanly() const {
  const Release& r = state_->release;
  return r.opens == 1 && r.closes == 1 && r.window_maps == r.window_unmaps &&
         r.window_unmaps <= 1 && !r.device_open && !r.window_mapped && r.attached_buffers == 0 &&
         r.anonymous_mappings == 0 && r.buffer_attaches == r.buffer_detaches &&
         r.anonymous_maps == r.anonymous_unmaps;
}

bool SimulatedC600::exchange_restored() const {
  const State& s = *state_;
  if (!s.ccsr_before_loading) return true;
  if (s.word(hw::ccsr) != *s.ccsr_before_loading) return false;
  for (std::uint32_t i = 0; i < hw::exchange_buffers; ++i) {
    if (s.word(exchange_buffer_address(i)) != exchange_buffer_control(i / hw::exchange_primary)) {
      return false;
    }
  }
  return true;
}

std::uint32_t SimulatedC600::peek(std::uint32_t offset) const {
  if (offset > hw::last_register || offset % 4 != 0) return 0xFFFFFFFF;
  if (offset >= hw::tile_debug_base &&
      offset < hw::tile_debug_base + hw::tile_debug_stride * tile_count) {
    const std::uint32_t relative = offset - hw::tile_debug_base;
    return state_->tiles->peek(relative / hw::tile_debug_stride,
                               relative % hw::tile_debug_stride / 4);
  }
  return state_->word(offset);
}

void SimulatedC600::poke(std::uint32_t offset, std::uint32_t value) {
  if (offset > hw::last_register || offset % 4 != 0) return;
  if (offset >= hw::tile_debug_base &&
      offset < hw::tile_debug_base + hw::tile_debug_stride * tile_count) {
    const std::uint32_t relative = offset - hw::tile_debug_base;
    state_->tiles->poke(relative / hw::tile_debug_stride, relative % hw::tile_debug_stride / 4,
                        value);
    return;
  }
  state_->word(offset) = value;
}

void SimulatedC600::set_context_state(std::uint32_t tile, std::uint32_t context,
                                      std::uint32_t state) {
  state_->tiles->set_context_state(tile, context, state);
}

std::uint32_t SimulatedC600::write_count(std::uint32_t offset) const {
  if (offset > hw::last_register || offset % 4 != 0) return 0;
  return state_->writes[offset / 4];
}

const Monitoring& SimulatedC600::monitoring() const { return state_->monitoring; }
const LoadRecord& SimulatedC600::load_record() const { return state_->load; }

std::optional<TileRun> SimulatedC600::tile_run(std::uint32_t tile) const {
  return state_->tiles->run_result(tile);
}

std::vector<std::uint8_t> SimulatedC600::dump_tile(std::uint32_t tile) const {
  return state_->tiles->dump(tile);
}

std::vector<std::uint8_t> SimulatedC600::read_tile_memory(std::uint32_t tile, std::uint32_t address,
                                                          std::uint32_t length) const {
  return state_->tiles->read(tile, address, length);
}

void SimulatedC600::on_load_start(std::function<void()> hook) {
  state_->load_started = std::move(hook);
}

void SimulatedC600::trace_tile(std::uint32_t tile,
                               std::function<void(const ExecutedInstruction&)> hook) {
  state_->tiles->set_hook(tile, std::move(hook));
}

}  // namespace ipu_sim
