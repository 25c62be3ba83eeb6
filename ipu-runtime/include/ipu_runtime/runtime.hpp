#pragma once
// The runtime facade the command talks to: open a card (attached,
// initialised, configured), load an application onto it, and hand out the
// device for debug reads.

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "ipu_driver/device.hpp"
#include "ipu_driver/error.hpp"
#include "ipu_driver/loader.hpp"
#include "ipu_driver/platform.hpp"
#include "ipu_package/application.hpp"
#include "ipu_runtime/error.hpp"

namespace ipu_runtime {

class Runtime {
 public:
  // Blocks every signal of the calling thread, opens the device at `path`
  // through `platform` (waiting up to `lock_wait` of its clock while another
  // probe holds it), initialises it and replays `configuration`. A failure
  // after the open drops the device before it is returned. `stage` hears
  // "open", "initialise" and "replay" as each begins.
  [[nodiscard]] static std::expected<Runtime, RuntimeError> open(
      ipu_driver::Platform& platform, std::string_view path,
      std::span<const std::uint8_t> configuration,
      std::chrono::nanoseconds lock_wait = std::chrono::nanoseconds::zero(),
      const ipu_driver::StageHook& stage = {});

  // Installs the bootloader, loads the application up to its initial
  // synchronisation, then applies its device configuration writes in order.
  // `stage` hears "bootloader" and "load" (Loader::load).
  [[nodiscard]] std::expected<void, RuntimeError> load(
      const ipu_package::Application& application, std::span<const std::uint8_t> bootloader_elf,
      std::uint32_t final_mark, const ipu_driver::StageHook& stage = {}) const;

  [[nodiscard]] const ipu_driver::Device& device() const { return device_; }

 private:
  explicit Runtime(ipu_driver::Device device) : device_(std::move(device)) {}

  ipu_driver::Device device_;
};

}  // namespace ipu_runtime
