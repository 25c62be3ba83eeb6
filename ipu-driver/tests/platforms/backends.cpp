// The two backends: the fake with its scripted device side, and the
// simulated card.

#include <gtest/gtest.h>

#include <utility>

#include "backend.hpp"
#include "device_fixture.hpp"
#include "fake_device_side.hpp"
#include "ipu_driver/registers.hpp"
#include "ipu_sim/hardware.hpp"
#include "ipu_sim/simulated_c600.hpp"

namespace ipu_driver_platforms_test {

namespace {

// Gives the tile's stop mask as a RegisterOffset, the form that both the fake's register access
// and the card's window arithmetic start from.
ipu_driver::RegisterOffset stop_mask_of(support::PhysicalTile tile) {
  return ipu_driver::RegisterOffset(
      static_cast<std::uint32_t>(ipu_driver::reg::tile_debug(tile, ipu_driver::reg::tdi::stop_mask)));
}

class FakeBackend final : public Backend {
 public:
  // The base class is constructed before fake_, so at this point the reference names an object
  // that does not exist yet. The base may store it but must not call through it during
  // construction. CardBackend does the same with card_.
  FakeBackend() : Backend(fake_) {}

  ipu_driver::Device ready() override { return open(); }

  void fail(Call call, int error) override {
    switch (call) {
      case Call::Open: fake_.open_errno = error; return;
      case Call::Lock: fake_.lock_errno = error; return;
      case Call::Mmap: fake_.mmap_errno = error; return;
    }
  }
  void fail_request(unsigned long request, int error, int result) override {
    fake_.ioctl_results[request] = {result, error};
  }
  void hold(std::optional<std::chrono::nanoseconds> until) override {
    // The errno a non-blocking lock gives while someone else holds it. With no time in
    // lock_free_at the lock stays taken for good.
    fake_.lock_errno = EWOULDBLOCK;
    fake_.lock_free_at = until;
  }
  void stop_signal_at(int signal, std::chrono::nanoseconds at) override {
    fake_.stop = signal;
    fake_.stop_at = at;
  }
  void answer_icu(std::optional<std::uint32_t> word) override { fake_.icu_answer = word; }
  void keep_when_cleared(ipu_driver::RegisterOffset hsp, std::uint32_t value) override {
    side_.kept[hsp] = value;
  }
  void set_register(ipu_driver::RegisterOffset offset, std::uint32_t value) override {
    fake_.reg(offset) = value;
  }
  std::uint32_t register_value(ipu_driver::RegisterOffset offset) override {
    return fake_.reg(offset);
  }
  void set_context_state(support::PhysicalTile tile, std::uint32_t context,
                         std::uint32_t state) override {
    side_.set_context_state(tile, context, state);
  }
  void request_stop(support::PhysicalTile tile, std::uint32_t mask) override {
    // The register alone: the scripted contexts stop at the host's write.
    fake_.reg(stop_mask_of(tile)) = mask;
  }
  void context_never_stops() override { side_.never_stops = true; }
  void tdi_stays_busy() override { side_.tdi_status = ipu_driver::reg::tdi::status_busy; }
  // Shares tdi_status with tdi_stays_busy, which merely stores the busy code there, so of the two
  // the last call wins.
  void tdi_fails(std::uint32_t code) override { side_.tdi_status = code; }
  void stick_autoloader(std::uint32_t job) override { side_.stuck_job = job; }
  // The scripted side counts marks straight through the load, so the number of batches is not
  // needed to find the right one.
  void withhold_answer(std::size_t mark, std::size_t) override { side_.silent_mark = mark; }
  void raise_mark_after_last_batch(std::size_t batches) override {
    // Counts from 0: after 2 batches the mark to act on is number 1. batches must be at least 1,
    // or the subtraction wraps.
    side_.raised_after = batches - 1;
  }
  std::vector<std::string> violations() const override { return {}; }

 private:
  ipu_driver_test::FakePlatform fake_;
  // Has to stay declared after fake_, which it is built on and which must outlive it.
  ipu_driver_test::FakeDeviceSide side_{fake_};
};

class CardBackend final : public Backend {
 public:
  // The card takes two reads of the context states to stop a context and
  // one of the status to finish an instruction, so that the driver's polls
  // run.
  CardBackend() : Backend(card_) {
    card_.latencies().stop_reads = 2;
    card_.latencies().tdi_busy_reads = 1;
  }

  // Initialization comes before the configuration is replayed. Failures are recorded with
  // ADD_FAILURE because the ASSERT macros cannot be used in a function that returns a value, so
  // the device is returned even then. Forgetting comes last, to drop the calls of all these steps.
  ipu_driver::Device ready() override {
    ipu_driver::Device device = open();
    if (auto r = device.initialize(); !r) ADD_FAILURE() << r.error().display();
    if (auto r = device.replay_configuration(ipu_driver_test::config_image({})); !r) {
      ADD_FAILURE() << r.error().display();
    }
    seen().forget();
    return device;
  }

  void fail(Call call, int error) override {
    // Indexed by the value of Call, so the order here must follow that enum: Open, Lock, Mmap.
    const ipu_sim::PlatformCall calls[] = {ipu_sim::PlatformCall::Open, ipu_sim::PlatformCall::Lock,
                                           ipu_sim::PlatformCall::Mmap};
    card_.faults().call_failures.push_back({calls[static_cast<int>(call)], error});
  }
  void fail_request(unsigned long request, int error, int result) override {
    card_.faults().call_failures.push_back(
        {ipu_sim::PlatformCall::Ioctl, error, request, 1, result});
  }
  void hold(std::optional<std::chrono::nanoseconds> until) override {
    // Without an end the hold lasts until the largest time the clock type can express, which
    // stands for good.
    card_.faults().held_until = until.value_or(std::chrono::nanoseconds::max());
  }
  void stop_signal_at(int signal, std::chrono::nanoseconds at) override {
    card_.faults().stop_signal = ipu_sim::StopSignalFault{signal, at};
  }
  void answer_icu(std::optional<std::uint32_t> word) override {
    card_.faults().icu_answer = word;
    // Set on every call, so giving a word after an earlier empty answer makes the ICU speak again.
    card_.faults().icu_silent = !word;
  }
  // The conditional selects which of two faults receives the value: the mark register has its own,
  // and any other register given here is treated as the sync control.
  void keep_when_cleared(ipu_driver::RegisterOffset hsp, std::uint32_t value) override {
    (hsp.number() == ipu_sim::hw::hsp_mark ? card_.faults().mark_does_not_clear
                                           : card_.faults().sync_control_does_not_clear) = value;
  }
  void set_register(ipu_driver::RegisterOffset offset, std::uint32_t value) override {
    card_.poke(offset.number(), value);
  }
  std::uint32_t register_value(ipu_driver::RegisterOffset offset) override {
    return card_.peek(offset.number());
  }
  void set_context_state(support::PhysicalTile tile, std::uint32_t context,
                         std::uint32_t state) override {
    card_.set_context_state(tile.number(), context, state);
  }
  void request_stop(support::PhysicalTile tile, std::uint32_t mask) override {
    // A write to the stop mask that is not the host's: through the window,
    // past what the test sees.
    auto* window = reinterpret_cast<volatile std::uint32_t*>(seen().window());
    // Register offsets are in bytes and the window is addressed in 32-bit words, hence the
    // division by 4.
    card_.store32(window + stop_mask_of(tile).number() / 4, mask);
  }
  void context_never_stops() override { card_.faults().context_never_stops = true; }
  void tdi_stays_busy() override { card_.faults().tdi_stays_busy = true; }
  void tdi_fails(std::uint32_t code) override { card_.faults().tdi_error = code; }
  void stick_autoloader(std::uint32_t job) override { card_.faults().stuck_autoloader_job = job; }
  void withhold_answer(std::size_t mark, std::size_t batches) override {
    using ipu_sim::LoadPhase;
    // The card names a mark by its phase, so the running number is translated. With 2 batches, 0
    // and 1 are batch marks, 2 is the sentinel, and 3 or more is the initial synchronization.
    card_.faults().missing_ack =
        mark < batches    ? ipu_sim::MissingAck{LoadPhase::Batch, static_cast<std::uint32_t>(mark)}
        : mark == batches ? ipu_sim::MissingAck{LoadPhase::Sentinel}
                          : ipu_sim::MissingAck{LoadPhase::InitialSync};
  }
  void raise_mark_after_last_batch(std::size_t) override {
    // The phase already says that it follows the last batch, so the count is ignored. It uses the
    // same fault as withhold_answer, and a later call to either replaces the earlier one.
    card_.faults().missing_ack = ipu_sim::MissingAck{ipu_sim::LoadPhase::BeforeSentinel};
  }
  std::vector<std::string> violations() const override { return card_.violations(); }

 private:
  ipu_sim::SimulatedC600 card_;
};

}  // namespace

ipu_driver::Device Backend::open() {
  ipu_driver::Device device = ipu_driver_test::open_device(platform(), path());
  // Drops the calls that opening made, so a test sees only what it causes itself.
  seen().forget();
  return device;
}

std::unique_ptr<Backend> make_backend(PlatformKind kind) {
  if (kind == PlatformKind::Fake) return std::make_unique<FakeBackend>();
  return std::make_unique<CardBackend>();
}

std::string platform_name(PlatformKind kind) {
  return kind == PlatformKind::Fake ? "fake" : "card";
}

}  // namespace ipu_driver_platforms_test
