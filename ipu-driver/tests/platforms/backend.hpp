#pragma once
// Where the driver's tests that hold on every platform run: the scripted
// fake, whose device side the test support plays, or the simulated card,
// which plays its own. A test drives the driver through platform(), which
// keeps every call that passes (seen()), and asks the device for what it
// needs (a failing call, an ICU answer, a context in a state, a mark never
// answered) in the device's terms; each backend turns that into the fake's
// script or the card's knobs and faults.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipu_driver/device.hpp"
#include "ipu_driver/registers.hpp"
#include "observed_platform.hpp"
#include "support/tile.hpp"

namespace ipu_driver_platforms_test {

enum class PlatformKind { Fake, Card };

class Backend {
 public:
  virtual ~Backend() = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  [[nodiscard]] ipu_driver::Platform& platform() { return observed_; }
  // Every call that passed platform(), as the fake keeps them.
  [[nodiscard]] ipu_driver_test::ObservedPlatform& seen() { return observed_; }
  [[nodiscard]] static std::string path() { return "/dev/ipu0"; }

  // The device opened on platform(), what the open did forgotten.
  [[nodiscard]] ipu_driver::Device open();
  // The device made ready for a load as the runtime makes it (on the card
  // initialised and given an empty configuration; the fake needs neither),
  // what that did forgotten.
  [[nodiscard]] virtual ipu_driver::Device ready() = 0;

  // --- What the device does ------------------------------------------------
  enum class Call { Open, Lock, Mmap };
  // The call fails with `error`.
  virtual void fail(Call call, int error) = 0;
  // The request fails: it returns `result` with errno `error`.
  virtual void fail_request(unsigned long request, int error, int result = -1) = 0;
  // Another probe holds the device until the clock reads `until`, or for
  // good.
  virtual void hold(std::optional<std::chrono::nanoseconds> until) = 0;
  // A stop signal reaches the host when the clock reads `at`.
  virtual void stop_signal_at(int signal, std::chrono::nanoseconds at) = 0;
  // Word 0 of the ICU's answer to the reset; nothing: no answer written.
  virtual void answer_icu(std::optional<std::uint32_t> word) = 0;
  // The host-sync register shows `value` after the host clears it.
  virtual void keep_when_cleared(ipu_driver::RegisterOffset hsp, std::uint32_t value) = 0;
  // A register's content as the device holds it, set and read without an
  // access of the host's.
  virtual void set_register(ipu_driver::RegisterOffset offset, std::uint32_t value) = 0;
  [[nodiscard]] virtual std::uint32_t register_value(ipu_driver::RegisterOffset offset) = 0;
  // Context `context` of `tile` is in `state` of its own.
  virtual void set_context_state(support::PhysicalTile tile, std::uint32_t context,
                                 std::uint32_t state) = 0;
  // Someone other than the host asked the contexts of `mask` to stop; they
  // have not stopped yet.
  virtual void request_stop(support::PhysicalTile tile, std::uint32_t mask) = 0;
  virtual void context_never_stops() = 0;
  virtual void tdi_stays_busy() = 0;
  virtual void tdi_fails(std::uint32_t code) = 0;
  // Autoloader job 1 or 2 never finishes.
  virtual void stick_autoloader(std::uint32_t job) = 0;
  // Mark `mark` of a load of `batches` batches (counting from 0: the
  // batches, the execute sentinel, the final mark) is never answered.
  virtual void withhold_answer(std::size_t mark, std::size_t batches) = 0;
  // After the last of `batches` batches is answered the mark shows 1 again.
  virtual void raise_mark_after_last_batch(std::size_t batches) = 0;

  // The rules of the card the host broke (the fake checks none).
  [[nodiscard]] virtual std::vector<std::string> violations() const = 0;

 protected:
  explicit Backend(ipu_driver::Platform& inner) : observed_(inner) {}

 private:
  ipu_driver_test::ObservedPlatform observed_;
};

[[nodiscard]] std::unique_ptr<Backend> make_backend(PlatformKind kind);
[[nodiscard]] std::string platform_name(PlatformKind kind);

}  // namespace ipu_driver_platforms_test
