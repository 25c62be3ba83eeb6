#pragma once
// The loader: installs the SDK's secondary bootloader on the tiles through
// the hardware autoloader, then streams every tile's image to it in batches
// of 64 through one pinned, attached host buffer (layout in transport.hpp).

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "ipu_driver/device.hpp"
#include "ipu_driver/error.hpp"
#include "ipu_package/application.hpp"
#include "support/tile.hpp"

namespace ipu_driver {

// Told the name of each stage of a run as it begins, so that a caller can
// time the stages on its own clock; empty: nobody listens.
using StageHook = std::function<void(std::string_view stage)>;

class Loader {
 public:
  // Takes the one loadable segment at 0x4C000 with a non-zero memory size
  // from the bootloader ELF file and pads its file bytes with zeros to a
  // multiple of 1024. `device` must outlive the loader.
  [[nodiscard]] static std::expected<Loader, DriverError> create(
      const Device& device, std::span<const std::uint8_t> bootloader_elf);
  // The bootloader as create() takes it from the ELF file, padded, without a
  // card: what a preflight checks the SDK's file with.
  [[nodiscard]] static std::expected<std::vector<std::uint8_t>, DriverError> bootloader_image(
      std::span<const std::uint8_t> bootloader_elf);

  // Feeds the bootloader to the autoloader and runs its two jobs, which place
  // it on the first `tile_count` tiles.
  [[nodiscard]] std::expected<void, DriverError> install_bootloader(std::uint32_t tile_count) const;

  // Validates the application, installs the bootloader, streams the tile
  // images and runs the application up to its initial synchronisation.
  // `final_mark` 0 stands for the number of batches. `stage` hears
  // "bootloader" before the install and "load" before the streaming.
  [[nodiscard]] std::expected<void, DriverError> load(const ipu_package::Application& application,
                                                      std::uint32_t final_mark,
                                                      const StageHook& stage = {}) const;

  // The prepared bootloader: the segment's file bytes, zero-padded.
  [[nodiscard]] const std::vector<std::uint8_t>& bootloader() const { return bootloader_; }

 private:
  Loader(const Device& device, std::vector<std::uint8_t> bootloader)
      : device_(&device), bootloader_(std::move(bootloader)) {}

  const Device* device_;
  std::vector<std::uint8_t> bootloader_;
};

// The reference framing of a whole tile image. The load path does not use
// it: it frames each tile straight from its segments into the transport
// buffer (load.cpp), without building the image. These two functions frame
// an image already built, the plain way, so that the loader tests and the
// frame fuzz target can check the load path's frames against an independent
// writer rather than against a second copy of it.

// Cuts one tile's image into 1024-byte frames for the secondary bootloader.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, DriverError> frame_tile(
    support::PhysicalTile physical_tile, std::span<const std::uint8_t> image);

// Frames `image`, read as if extended with zero bytes to `frames` × 992
// bytes, into `out` (exactly `frames` × 1024 bytes). Every byte of `out` is
// written, so it may hold anything before. `frames` must be at least
// ceil(image.size() / 992) and `out` that long.
void frame_tile_into(std::span<std::uint8_t> out, support::PhysicalTile physical_tile,
                     std::span<const std::uint8_t> image, std::size_t frames);

}  // namespace ipu_driver
