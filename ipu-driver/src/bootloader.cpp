// The secondary bootloader: found in the SDK's ELF file, pushed through the
// autoloader's data FIFO (job 1), then copied to every tile (job 2).

#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "ipu_driver/loader.hpp"
#include "ipu_driver/registers.hpp"
#include "ipu_driver/transport.hpp"
#include "ipu_elf/object_reader.hpp"
#include "support/bytes.hpp"
#include "support/log.hpp"

namespace ipu_driver {

namespace {

constexpr std::uint32_t pt_load = 1;
constexpr std::chrono::seconds autoloader_timeout{2};

}  // namespace

std::expected<Loader, DriverError> Loader::create(const Device& device,
                                                  std::span<const std::uint8_t> bootloader_elf) {
  auto image = bootloader_image(bootloader_elf);
  if (!image) return std::unexpected(std::move(image.error()));
  return Loader(device, std::move(*image));
}

std::expected<std::vector<std::uint8_t>, DriverError> Loader::bootloader_image(
    std::span<const std::uint8_t> bootloader_elf) {
  // The reader refuses tables it cannot read whole, entries of another size
  // than their class's among them, before it reads any: the same rule as for
  // a tile object.
  auto reader = ipu_elf::ObjectReader::from_bytes(bootloader_elf);
  if (!reader) return std::unexpected(std::move(reader.error()));

  // Segments are walked in program-header order, and a qualifying segment's
  // bytes are read when it is taken, before any later one is looked at.
  bool taken = false;
  std::vector<std::uint8_t> bootloader;
  for (const ipu_elf::ProgramSegment& segment : reader->segments()) {
    if (segment.type != pt_load || segment.virtual_address != transport::bootloader_address ||
        segment.memory_size == 0) {
      continue;
    }
    if (taken) return std::unexpected(DriverError::invalid("multiple bootloader load segments"));
    taken = true;
    // File bytes beyond the memory size belong to no part of the segment;
    // installed, they would land past it on every tile.
    if (segment.file_size > segment.memory_size) {
      return std::unexpected(DriverError::invalid(fmt::format(
          "bootloader segment {} has {} file bytes, more than its memory size of {} bytes",
          segment.index, segment.file_size, segment.memory_size)));
    }
    auto contents = reader->segment_contents(segment.index);
    if (!contents) return std::unexpected(std::move(contents.error()));
    bootloader.assign(contents->begin(), contents->end());
  }
  if (!taken) return std::unexpected(DriverError::invalid("missing bootloader segment"));
  if (bootloader.size() > transport::bootloader_max_bytes) {
    return std::unexpected(DriverError::invalid("bootloader exceeds descriptor area"));
  }
  // The autoloader moves at least one word; a segment that only reserves
  // memory would leave it nothing to move.
  if (bootloader.empty()) {
    return std::unexpected(DriverError::invalid("bootloader segment has no file bytes"));
  }

  const std::size_t block = transport::bootloader_block;
  bootloader.resize((bootloader.size() + block - 1) / block * block, 0);
  return bootloader;
}

std::expected<void, DriverError> Loader::install_bootloader(std::uint32_t tile_count) const {
  support::log::debug("installing secondary bootloader",
                      {{"tile_count", tile_count}, {"bootloader_bytes", bootloader_.size()}});
  // The placement job's control word holds tile_count - 1.
  if (tile_count == 0) {
    return std::unexpected(DriverError::invalid("bootloader needs at least one tile"));
  }
  const Device& device = *device_;
  if (auto r = device.write_config(reg::autoloader_control, 0); !r) return r;

  const std::size_t words = bootloader_.size() / 4;
  for (std::size_t i = 0; i < words; ++i) {
    if (auto r = device.write_config(reg::autoloader_data,
                                     support::load_le32(bootloader_.data() + 4 * i));
        !r) {
      return r;
    }
    if ((i & reg::autoloader_flush_group_mask) == reg::autoloader_flush_group_mask) {
      if (auto flushed = device.read_config(reg::autoloader_control); !flushed) {
        return std::unexpected(std::move(flushed.error()));
      }
    }
  }

  // At most 4096 bytes, so K and L fit easily.
  const auto blocks = static_cast<std::uint32_t>(bootloader_.size() / transport::bootloader_block);
  const auto last_word = static_cast<std::uint32_t>(words - 1) & reg::autoloader_last_word_mask;

  if (auto r = device.write_config(reg::autoloader_descriptor,
                                   (blocks * 1024) | reg::autoloader_fifo_descriptor_flags);
      !r) {
    return r;
  }
  if (auto r = device.write_config(reg::autoloader_control,
                                   last_word | reg::autoloader_fifo_control_flags);
      !r) {
    return r;
  }
  if (auto r = device.wait_autoloader(autoloader_timeout); !r) return r;

  if (auto r = device.write_config(reg::autoloader_descriptor,
                                   blocks | reg::autoloader_place_descriptor_flags);
      !r) {
    return r;
  }
  if (auto r = device.write_config(reg::autoloader_control,
                                   ((tile_count - 1) << reg::autoloader_place_tile_shift) |
                                       reg::autoloader_place_control_flags | last_word);
      !r) {
    return r;
  }
  return device.wait_autoloader(autoloader_timeout);
}

}  // namespace ipu_driver
