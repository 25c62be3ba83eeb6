// Loader creation on arbitrary bootloader bytes. A loader is made only from
// a readable ELF file with exactly one qualifying segment at 0x4c000; what
// it keeps is that segment's file bytes, at most 4096 of them, padded with
// zeros to whole 1024-byte blocks. An accepted bootloader is then installed
// on a simulated card at power-up, which refuses unsigned ones as real tiles
// would, so installation either succeeds or fails with an error, never
// worse.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.hpp"
#include "ipu_driver/device.hpp"
#include "ipu_driver/loader.hpp"
#include "ipu_driver/transport.hpp"
#include "ipu_sim/simulated_c600.hpp"

namespace transport = ipu_driver::transport;

namespace {

// Creating a loader reads nothing from the device, so one card serves every
// input; the installations share another, reset to power-up after each (a
// reset card behaves as a new one, see ipu-sim's reset test).
const ipu_driver::Device& shared_device() {
  static ipu_sim::SimulatedC600 card;
  static auto device = ipu_driver::Device::open(card, ipu_sim::device_path);
  fuzz::check(device.has_value(), "the card does not open");
  return *device;
}

void check_prepared(const ipu_driver::Loader& loader, std::span<const std::uint8_t> elf) {
  const auto& bootloader = loader.bootloader();
  fuzz::check(!bootloader.empty() && bootloader.size() <= transport::bootloader_max_bytes &&
                  bootloader.size() % transport::bootloader_block == 0,
              "the prepared bootloader is not whole blocks within the descriptor area");
  // The kept bytes come from the file; only the padding is new.
  const auto last = std::find_if(bootloader.rbegin(), bootloader.rend(),
                                 [](std::uint8_t byte) { return byte != 0; });
  const auto used = static_cast<std::ptrdiff_t>(bootloader.rend() - last);
  fuzz::check(used == 0 || std::search(elf.begin(), elf.end(), bootloader.begin(),
                                       bootloader.begin() + used) != elf.end(),
              "the bootloader holds bytes the file does not");
}

// The installations' card reads its registers slowly: each read takes 250 ms
// of its virtual time. An unsigned bootloader leaves the autoloader busy for
// good, as it would on a real card, and the driver's 2 s wait for it then
// times out after eight polls instead of twenty thousand, through the same
// code; a signed one still reads busy once before its job finishes.
ipu_sim::Latencies slow_reads() {
  ipu_sim::Latencies latencies;
  latencies.register_read = std::chrono::milliseconds(250);
  return latencies;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> elf(data, size);
  const auto prepared = ipu_driver::Loader::create(shared_device(), elf);
  if (!prepared) {
    fuzz::render(prepared.error());
    return 0;
  }
  check_prepared(*prepared, elf);

  static ipu_sim::SimulatedC600 card(slow_reads());
  {
    auto device = ipu_driver::Device::open(card, ipu_sim::device_path);
    fuzz::check(device.has_value(), "the card does not open");
    // The autoloader works only once the ICU has been reset.
    fuzz::check(device->initialize().has_value(), "the card does not initialise");
    const auto loader = ipu_driver::Loader::create(*device, elf);
    fuzz::check(loader.has_value() && loader->bootloader() == prepared->bootloader(),
                "the same file prepares another bootloader");
    if (const auto installed = loader->install_bootloader(transport::batch_tiles); !installed) {
      fuzz::render(installed.error());
    }
  }
  fuzz::check(card.released_cleanly(), "the card was not released cleanly");
  // Reset after the input rather than before the next, so that the input
  // frees what it allocated and libFuzzer sees no leak to look for.
  card.reset();
  return 0;
}
