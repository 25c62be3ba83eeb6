#pragma once
// A bare host for the card's tests: it opens, maps and attaches the device
// through the Platform calls alone and reads and writes registers by
// offset, so a test can break any rule the driver keeps.

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config_image.hpp"
#include "ipu_driver/ioctl.hpp"
#include "ipu_driver/registers.hpp"
#include "ipu_driver/transport.hpp"
#include "ipu_sdk/bootloader.hpp"
#include "ipu_sim/simulated_c600.hpp"
#include "support/bytes.hpp"

namespace ipu_sim_test {

namespace reg = ipu_driver::reg;
namespace transport = ipu_driver::transport;

class Host {
 public:
  // Opens, maps and attaches the device; brought up, it also resets the ICU
  // with monitoring paused and clears the host-sync registers, as the driver
  // does before a load.
  enum class Start : std::uint8_t { Attached, BroughtUp };

  explicit Host(ipu_sim::SimulatedC600& card, Start start = Start::BroughtUp) : card_(card) {
    fd_ = card.open(ipu_sim::device_path, ipu_driver::device_open_flags);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(card.lock_exclusive(fd_), 0);
    void* p =
        card.mmap(nullptr, ipu_driver::config_map_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    EXPECT_NE(p, MAP_FAILED);
    window_ = static_cast<volatile std::uint32_t*>(p);
    EXPECT_EQ(card.ioctl(fd_, ipu_driver::ioctl::attach_ipu, 0), 0);
    if (start == Start::BroughtUp) bring_up();
  }

  void bring_up() {
    EXPECT_EQ(card_.ioctl(fd_, ipu_driver::ioctl::stop_monitoring, 0), 0);
    EXPECT_EQ(reset_icu(), 0);
    EXPECT_EQ(card_.ioctl(fd_, ipu_driver::ioctl::start_monitoring, 0), 0);
    EXPECT_EQ(card_.ioctl(fd_, ipu_driver::ioctl::accumulate_errors, 0), 0);
    EXPECT_EQ(card_.ioctl(fd_, ipu_driver::ioctl::notify_reset, 0), 0);
    write(reg::hsp_mark, 0);
    write(reg::hsp_sync_control, 0);
  }
  // The ICU reset through the mailbox: the request's result.
  int reset_icu() {
    ipu_driver::MailboxMessage answer;
    ipu_driver::MailboxArgument argument{
        reinterpret_cast<std::uintptr_t>(&ipu_driver::icu_reset_request),
        reinterpret_cast<std::uintptr_t>(&answer)};
    return card_.ioctl(fd_, ipu_driver::ioctl::icu_mailbox,
                       reinterpret_cast<std::uintptr_t>(&argument));
  }
  ~Host() {
    if (saved_ccsr_) restore_exchange();
    if (buffer_ != nullptr) {
      (void)card_.ioctl(fd_, ipu_driver::ioctl::detach_host_buffer, 0);
      (void)card_.unmap_anonymous(buffer_, buffer_size_);
    }
    (void)card_.munmap(const_cast<std::uint32_t*>(window_), ipu_driver::config_map_size);
    (void)card_.close(fd_);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  std::uint32_t read(std::uint32_t offset) { return card_.load32(window_ + offset / 4); }
  void write(std::uint32_t offset, std::uint32_t value) {
    card_.store32(window_ + offset / 4, value);
  }
  // The driver's named registers.
  std::uint32_t read(ipu_driver::RegisterOffset offset) { return read(offset.number()); }
  void write(ipu_driver::RegisterOffset offset, std::uint32_t value) {
    write(offset.number(), value);
  }
  std::uint32_t read_debug(std::uint16_t tile, std::uint32_t r) {
    return read(debug_offset(tile, r));
  }
  void write_debug(std::uint16_t tile, std::uint32_t r, std::uint32_t value) {
    write(debug_offset(tile, r), value);
  }
  std::uint32_t read_debug(std::uint16_t tile, ipu_driver::TileDebugRegister r) {
    return read_debug(tile, r.number());
  }
  void write_debug(std::uint16_t tile, ipu_driver::TileDebugRegister r, std::uint32_t value) {
    write_debug(tile, r.number(), value);
  }

  // Feeds `bootloader` to the autoloader and runs both jobs for `tiles`
  // tiles, as the loader does; returns whether the busy bit cleared.
  bool install(const std::vector<std::uint8_t>& bootloader, std::uint32_t tiles) {
    write(reg::autoloader_control, 0);
    for (std::size_t i = 0; i * 4 < bootloader.size(); ++i) {
      write(reg::autoloader_data, support::load_le32(bootloader.data() + 4 * i));
      if ((i & reg::autoloader_flush_group_mask) == reg::autoloader_flush_group_mask) {
        (void)read(reg::autoloader_control);
      }
    }
    const std::uint32_t k = static_cast<std::uint32_t>(bootloader.size() / 1024);
    const std::uint32_t l = static_cast<std::uint32_t>(bootloader.size() / 4 - 1) & 0x3F;
    write(reg::autoloader_descriptor, (k * 1024) | 0x2000000);
    write(reg::autoloader_control, l | 0x100100);
    if (!idle()) return false;
    write(reg::autoloader_descriptor, k | 0x209C000);
    write(reg::autoloader_control, ((tiles - 1) << 9) | 0x100 | l);
    return idle();
  }
  // Whether the autoloader goes idle within a hundred reads.
  bool idle() {
    for (int i = 0; i < 100; ++i) {
      if (!(read(reg::autoloader_control) & reg::autoloader_busy)) return true;
    }
    return false;
  }

  // The state the loader leaves before the first batch: 0x3044, host buffer
  // 0 attached, the exchange buffers in the loading configuration.
  void prepare_load(std::size_t buffer_size = transport::buffer_bytes) {
    write(reg::loader_setup, reg::loader_setup_value);
    buffer_size_ = buffer_size;
    buffer_ = static_cast<std::uint8_t*>(
        card_.map_anonymous(buffer_size, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE));
    ASSERT_NE(static_cast<void*>(buffer_), MAP_FAILED);
    ipu_driver::AttachBufferData data{0, static_cast<std::uint32_t>(buffer_size),
                                      reinterpret_cast<std::uintptr_t>(buffer_)};
    ASSERT_EQ(card_.ioctl(fd_, ipu_driver::ioctl::attach_host_buffer,
                          reinterpret_cast<std::uintptr_t>(&data)),
              0);
    for (std::uint32_t i = 0; i < 16; ++i) {
      const std::uint32_t at = i < 8 ? 0x5404 + 0x400 * i : 0x1B804 + 0x400 * (i - 8);
      write(at, i < 8 ? 0x2 : 0x7FFFFFA);
    }
    saved_ccsr_ = read(reg::ccsr);
    write(reg::ccsr, *saved_ccsr_ & ~reg::ccsr_loading_clear_mask);
  }

  // The exchange buffers' operational values and the CCSR as the loading
  // configuration found it, as the driver leaves them after a load.
  void restore_exchange() {
    for (std::uint32_t i = 0; i < 16; ++i) {
      write(i < 8 ? 0x5404 + 0x400 * i : 0x1B804 + 0x400 * (i - 8), i < 8 ? 0x2 : 0x20820A);
    }
    if (saved_ccsr_) write(reg::ccsr, *saved_ccsr_);
  }
  // The destructor leaves the loading configuration in place.
  void keep_loading_configuration() { saved_ccsr_.reset(); }

  // Writes one batch: `images[j]` is the image of tile `tiles[j]`, framed as
  // the loader frames it.
  void write_batch(const std::vector<std::uint32_t>& tiles,
                   const std::vector<std::vector<std::uint8_t>>& images) {
    std::fill_n(buffer_, buffer_size_, 0);
    std::size_t at = transport::descriptor_area_bytes;
    for (std::size_t j = 0; j < tiles.size(); ++j) {
      const std::vector<std::uint8_t>& image = images[j];
      const std::size_t frames = (image.size() + 991) / 992;
      support::store_le32(buffer_ + 8 * j, static_cast<std::uint32_t>(at));
      support::store_le32(buffer_ + 8 * j + 4, static_cast<std::uint32_t>(frames));
      for (std::size_t i = 0; i < frames; ++i) {
        std::uint8_t* f = buffer_ + at + 1024 * i;
        support::store_le32(f, static_cast<std::uint32_t>(i));
        support::store_le32(f + 4, tiles[j]);
        support::store_le32(f + 8, i + 1 == frames ? 0x08000000 : 0);
        const std::size_t n = std::min<std::size_t>(992, image.size() - 992 * i);
        std::memcpy(f + 16, image.data() + 992 * i, n);
        std::fill_n(f + 1008, 16, 0xFF);
      }
      at += frames * 1024;
    }
  }
  void write_sentinel() { std::fill_n(buffer_, buffer_size_, 0xFF); }

  // Writes a mark and reads the register back up to `reads` times; returns
  // whether the device answered with 0.
  bool mark(std::uint32_t value, int reads = 10) {
    write(reg::hsp_mark, value);
    for (int i = 0; i < reads; ++i) {
      if ((read(reg::hsp_mark) & 0xFFFF) == 0) return true;
    }
    return false;
  }

  [[nodiscard]] std::uint8_t* buffer() { return buffer_; }
  // The test unmapped the buffer itself; only detach it at the end.
  void forget_buffer() {
    (void)card_.ioctl(fd_, ipu_driver::ioctl::detach_host_buffer, 0);
    buffer_ = nullptr;
  }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  static std::uint32_t debug_offset(std::uint16_t tile, std::uint32_t r) {
    return static_cast<std::uint32_t>(
        reg::tile_debug(support::PhysicalTile{tile}, ipu_driver::TileDebugRegister{r}));
  }

  ipu_sim::SimulatedC600& card_;
  int fd_ = -1;
  volatile std::uint32_t* window_ = nullptr;
  std::uint8_t* buffer_ = nullptr;
  std::size_t buffer_size_ = 0;
  std::optional<std::uint32_t> saved_ccsr_;
};

// A bootloader the card accepts: the signature, then zeros, `bytes` long.
inline std::vector<std::uint8_t> signed_bootloader(std::size_t bytes = 1024) {
  std::vector<std::uint8_t> b(bytes, 0);
  std::copy(ipu_sdk::bootloader_signature.begin(), ipu_sdk::bootloader_signature.end(), b.begin());
  return b;
}

// An image of `bytes` bytes whose first word is `word` (trap 0 by default).
inline std::vector<std::uint8_t> image(std::size_t bytes = 992, std::uint32_t word = 0x44000000) {
  std::vector<std::uint8_t> b(bytes, 0);
  for (std::size_t i = 4; i < bytes; ++i) b[i] = static_cast<std::uint8_t>(i * 7);
  support::store_le32(b.data(), word);
  return b;
}

// The physical tiles of one batch of 64, from `first` on.
inline std::vector<std::uint32_t> tile_numbers(std::uint32_t first = 0) {
  std::vector<std::uint32_t> tiles(64);
  for (std::uint32_t j = 0; j < 64; ++j) tiles[j] = first + j;
  return tiles;
}

// A batch's 64 images, each image(bytes).
inline std::vector<std::vector<std::uint8_t>> images(std::size_t bytes = 992) {
  return std::vector<std::vector<std::uint8_t>>(64, image(bytes));
}

// A CONFIG image holding the records (register offset, value) in order.
using ipu_driver_test::config_image;

}  // namespace ipu_sim_test
