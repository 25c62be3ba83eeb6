/*
 * Brings a card up and starts an application on it, stopping at the first driver step that fails.
 * Each driver error is moved into std::unexpected and becomes a RuntimeError through that class's
 * implicit constructor, so no call here names the wrapper. Runtime::open returns a Runtime only
 * after its last step succeeds, so load finds the device initialised and configured.
 */
#include "ipu_runtime/runtime.hpp"

#include "ipu_driver/exchange_buffer.hpp"
#include "ipu_driver/loader.hpp"

namespace ipu_runtime {

std::expected<Runtime, RuntimeError> Runtime::open(ipu_driver::Platform& platform,
                                                   std::string_view path,
                                                   std::span<const std::uint8_t> configuration,
                                                   std::chrono::nanoseconds lock_wait,
                                                   const ipu_driver::StageHook& stage) {
  // Comes before the open, so a refused mask returns with no device to release.
  if (auto blocked = ipu_driver::block_device_interrupt_signals(platform); !blocked) {
    return std::unexpected(std::move(blocked.error()));
  }
  if (stage) stage("open");
  auto device = ipu_driver::Device::open(platform, path, lock_wait);
  if (!device) return std::unexpected(std::move(device.error()));
  // Returning an error below drops `device`: unmapped and closed.
  if (stage) stage("initialise");
  if (auto r = device->initialize(); !r) return std::unexpected(std::move(r.error()));
  if (stage) stage("replay");
  if (auto r = device->replay_configuration(configuration); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return Runtime(std::move(*device));
}

std::expected<void, RuntimeError> Runtime::load(const ipu_package::Application& application,
                                                std::span<const std::uint8_t> bootloader_elf,
                                                std::uint32_t final_mark,
                                                const ipu_driver::StageHook& stage) const {
  {
    // The braces end the loader's life before the register writes below, and on both error
    // returns.
    auto loader = ipu_driver::Loader::create(device_, bootloader_elf);
    if (!loader) return std::unexpected(std::move(loader.error()));
    if (auto r = loader->load(application, final_mark, stage); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  // The application's own register writes reach the card only once it has
  // passed its initial synchronisation.
  for (const ipu_package::DeviceConfigWrite& write : application.device_config_writes) {
    // The first failing write ends the loop: earlier writes stay in place, later ones are not
    // sent.
    if (auto r = device_.write_config(ipu_driver::RegisterOffset(write.offset), write.value); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return {};
}

}  // namespace ipu_runtime
