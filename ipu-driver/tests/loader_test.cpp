// The loader against the scripted fake: the bootloader's segment rules, the
// autoloader sequence, and the buffer's contents at each hand-over, which
// only the fake's device side can look at as the host hands it over. What
// holds on every platform (marks, errors, release order) is in
// tests/platforms/load_test.cpp.

#include "ipu_driver/loader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "batch_shapes.hpp"
#include "device_fixture.hpp"
#include "fake_device_side.hpp"
#include "fake_platform.hpp"
#include "ipu_driver/exchange_buffer.hpp"
#include "ipu_driver/registers.hpp"
#include "ipu_driver/transport.hpp"
#include "ipu_elf_test/object_builder.hpp"
#include "pattern.hpp"
#include "support/bytes.hpp"
#include "support/log.hpp"

namespace {

using ipu_driver::Device;
using ipu_driver::Loader;
using ipu_driver_test::Access;
using ipu_driver_test::FakeDeviceSide;
using ipu_driver_test::FakePlatform;
using ipu_driver_test::open_device;
using ipu_driver_test::pattern;

namespace reg = ipu_driver::reg;
namespace transport = ipu_driver::transport;
using transport::bootloader_address;
using transport::buffer_bytes;
using transport::image_address;
using ElfSegment = ipu_elf_test::ExecutableSegment;

// A bootloader file of these segments, ELF32 or ELF64.
std::vector<std::uint8_t> bootloader_elf(const std::vector<ElfSegment>& segments,
                                         bool elf64 = false) {
  // The second argument is the ELF class number as the file header carries it: 1 for 32-bit, 2 for
  // 64-bit.
  return ipu_elf_test::executable(segments, elf64 ? 2 : 1);
}

// Each row lists segments as type, address, file bytes and, where given, memory size. A segment
// qualifies when its type is 1 (PT_LOAD), it sits exactly at bootloader_address and its memory
// size is not zero; exactly one must qualify. Its file bytes are then padded with zeros to a
// multiple of 1024, so 100 becomes 1024, and 4096 is the largest size taken. The zero-size row
// also fixes the order of the checks: its 64 file bytes exceed its memory size, yet it is skipped
// and reported as missing.
TEST(LoaderCreate, TakesTheOneLoadSegmentAtTheBootloaderAddress) {
  const auto bytes100 = pattern(100);
  struct Case {
    const char* name;
    std::vector<ElfSegment> segments;
    bool elf64;
    std::size_t padded;  // 0: refused with `error`
    const char* error;
  };
  const std::vector<Case> cases{
      {"4096 bytes stay unpadded", {{1, bootloader_address, pattern(4096)}}, false, 4096, nullptr},
      {"4097 bytes",
       {{1, bootloader_address, pattern(4097)}},
       false,
       0,
       "invalid device data: bootloader exceeds descriptor area"},
      {"100 bytes pad to 1024", {{1, bootloader_address, bytes100}}, false, 1024, nullptr},
      {"1024 bytes stay", {{1, bootloader_address, pattern(1024)}}, false, 1024, nullptr},
      {"ELF64 reads alike", {{1, bootloader_address, bytes100}}, true, 1024, nullptr},
      {"other segments are skipped",
       {{1, 0x50000, pattern(64)},
        {4, bootloader_address, pattern(64)},
        {1, bootloader_address, bytes100}},
       false,
       1024,
       nullptr},
      {"memory beyond the file bytes adds nothing",
       {{1, bootloader_address, bytes100, 8192}},
       false,
       1024,
       nullptr},
      {"a zero-size segment is ignored",
       {{1, bootloader_address, pattern(64), 0}},
       false,
       0,
       "invalid device data: missing bootloader segment"},
      {"no segment at all",
       {{1, 0x4C010, bytes100}},
       false,
       0,
       "invalid device data: missing bootloader segment"},
      {"two qualifying segments",
       {{1, bootloader_address, bytes100}, {1, bootloader_address, bytes100}},
       false,
       0,
       "invalid device data: multiple bootloader load segments"},
      {"memory but no file bytes",
       {{1, bootloader_address, {}, 1024}},
       false,
       0,
       "invalid device data: bootloader segment has no file bytes"},
  };
  FakePlatform fake;
  Device device = open_device(fake);
  for (const Case& c : cases) {
    // One device serves all rows, since creating a loader leaves no trace on it; the check after
    // the loop relies on that.
    auto loader = Loader::create(device, bootloader_elf(c.segments, c.elf64));
    if (c.padded == 0) {
      ASSERT_FALSE(loader) << c.name;
      EXPECT_EQ(loader.error().display(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(loader) << c.name << ": " << loader.error().display();
    const std::vector<std::uint8_t>& bootloader = loader->bootloader();
    ASSERT_EQ(bootloader.size(), c.padded) << c.name;
    // Finds the bytes the loader should have picked, which need not be the first segment's: in the
    // row with skipped segments it is the third. The result refers into c.segments, so nothing is
    // copied. The fallback return only completes the function, as each accepted row has a
    // qualifying segment.
    const std::vector<std::uint8_t>& file = [&]() -> const std::vector<std::uint8_t>& {
      for (const ElfSegment& s : c.segments) {
        if (s.type == 1 && s.address == bootloader_address) return s.bytes;
      }
      return c.segments.front().bytes;
    }();
    EXPECT_TRUE(std::equal(file.begin(), file.end(), bootloader.begin())) << c.name;
    // The rest must be zero: for 100 file bytes that is the last 924 of 1024. With 1024 or 4096
    // file bytes the range is empty and the check holds trivially.
    EXPECT_TRUE(std::all_of(bootloader.begin() + static_cast<long>(file.size()), bootloader.end(),
                            [](std::uint8_t b) { return b == 0; }))
        << c.name;
  }
  // Covers all rows at once: create only reads the file, and register accesses begin with
  // install_bootloader.
  EXPECT_TRUE(fake.accesses.empty());
}

// Tables whose entries are not the size of their class, and a segment whose
// file bytes exceed its memory size, are refused before anything reaches the
// card.
TEST(LoaderCreate, RefusesMalformedTablesAndOversizedFileBytes) {
  struct Case {
    const char* name;
    std::vector<ElfSegment> segments;
    bool elf64;
    // Runs on the finished ELF bytes, so the offsets it writes to are those of the ELF header
    // fields, and they differ between the two classes: e_phentsize is at 0x2a in ELF32 and at 0x36
    // in ELF64.
    std::function<void(std::vector<std::uint8_t>&)> damage;
    const char* error;
  };
  // Rows that are malformed by their segments alone still need a callable here, because calling an
  // empty std::function throws.
  const auto no_damage = [](std::vector<std::uint8_t>&) {};
  const std::vector<Case> cases{
      {"ELF32 program headers of 40 bytes",
       {{1, bootloader_address, pattern(100)}},
       false,
       [](auto& b) { support::store_le16(b.data() + 0x2a, 40); },
       "ELF error: program header table: entry size 40 (e_phentsize) is not 32, the size of an "
       "ELF32 program header"},
      {"ELF64 program headers of 32 bytes",
       {{1, bootloader_address, pattern(100)}},
       true,
       [](auto& b) { support::store_le16(b.data() + 0x36, 32); },
       "ELF error: program header table: entry size 32 (e_phentsize) is not 56, the size of an "
       "ELF64 program header"},
      {"ELF32 section headers of 64 bytes",
       {{1, bootloader_address, pattern(100)}},
       false,
       [](auto& b) {
         // The table must have at least one entry for its entry size to count, so the offset and
         // the count are set along with the wrong size. 0x34 is 52, the length of the ELF32
         // header, which puts the table directly behind it.
         support::store_le32(b.data() + 0x20, 0x34);  // e_shoff
         support::store_le16(b.data() + 0x2e, 64);    // e_shentsize
         support::store_le16(b.data() + 0x30, 1);     // e_shnum
       },
       "ELF error: section header table: entry size 64 (e_shentsize) is not 40, the size of an "
       "ELF32 section header"},
      {"file bytes beyond the memory size",
       {{1, bootloader_address, pattern(100), 64}},
       false,
       no_damage,
       "invalid device data: bootloader segment 0 has 100 file bytes, more than its memory size "
       "of 64 bytes"},
      {"the same in the second segment",
       {{1, 0x50000, pattern(8)}, {1, bootloader_address, pattern(8), 4}},
       false,
       no_damage,
       "invalid device data: bootloader segment 1 has 8 file bytes, more than its memory size of "
       "4 bytes"},
  };
  FakePlatform fake;
  Device device = open_device(fake);
  for (const Case& c : cases) {
    // Built anew for each row, because damage changes the bytes in place.
    std::vector<std::uint8_t> file = bootloader_elf(c.segments, c.elf64);
    c.damage(file);
    auto loader = Loader::create(device, file);
    ASSERT_FALSE(loader) << c.name;
    EXPECT_EQ(loader.error().display(), c.error) << c.name;
  }
  // An empty table's entry size is never used, so any value passes: here
  // the file names no section header table at all.
  std::vector<std::uint8_t> no_sections = bootloader_elf({{1, bootloader_address, pattern(100)}});
  support::store_le32(no_sections.data() + 0x20, 0);  // e_shoff
  support::store_le16(no_sections.data() + 0x30, 0);  // e_shnum
  support::store_le16(no_sections.data() + 0x32, 0);  // e_shstrndx
  // Zero would be refused for a table with entries, where ELF32 asks for 40; with e_shnum at zero
  // it must pass.
  support::store_le16(no_sections.data() + 0x2e, 0);  // e_shentsize
  const auto taken = Loader::create(device, no_sections);
  EXPECT_TRUE(taken) << taken.error().display();
  EXPECT_TRUE(fake.accesses.empty());
}

TEST(LoaderCreate, SegmentBytesOutsideTheFileAreAnElfError) {
  FakePlatform fake;
  Device device = open_device(fake);
  auto file = bootloader_elf({{1, bootloader_address, pattern(100)}});
  // The segment's 100 bytes now begin 50 bytes before the end of the file.
  const std::uint32_t phoff = support::load_le32(file.data() + 0x1c);
  // e_phoff leads to the first program header, and p_offset is the field 4 bytes into an ELF32
  // one. The file size recorded there stays 100, so 50 bytes lie inside the file and 50 beyond it.
  support::store_le32(file.data() + phoff + 4, static_cast<std::uint32_t>(file.size() - 50));
  auto loader = Loader::create(device, file);
  ASSERT_FALSE(loader);
  EXPECT_EQ(loader.error().kind(), ipu_driver::DriverError::Kind::Elf) << loader.error().display();
  EXPECT_EQ(loader.error().display(),
            fmt::format("ELF error: segment 0 (100 file bytes at offset {:#x}) runs past the end "
                        "of the file ({} bytes)",
                        file.size() - 50, file.size()));
}

// Only the prefix of the message is compared, which leaves the wording of the cause free, but
// source() must be set so that the cause is not lost when the error is wrapped.
TEST(LoaderCreate, BytesThatAreNoElfFileAreAnElfError) {
  FakePlatform fake;
  Device device = open_device(fake);
  const std::vector<std::uint8_t> junk{'n', 'o', 't', ' ', 'E', 'L', 'F'};
  auto loader = Loader::create(device, junk);
  ASSERT_FALSE(loader);
  EXPECT_EQ(loader.error().kind(), ipu_driver::DriverError::Kind::Elf);
  EXPECT_TRUE(loader.error().display().starts_with("ELF error: ")) << loader.error().display();
  ASSERT_NE(loader.error().source(), nullptr);
}

// The autoloader registers of an install: every write, and the reads of the
// control register by their position among the data words.
struct Install {
  std::vector<std::uint32_t> data;
  std::vector<std::size_t> flush_after_word;  // data words written before each flush read
  std::vector<Access> control;                // writes to the autoloader control and descriptor
};

// Goes through the accesses once in the order they happened, so the sizes of the lists built so
// far tell where in the sequence a read falls.
Install record_install(const FakePlatform& fake) {
  Install install;
  for (const Access& a : fake.accesses) {
    if (a.write && a.offset == reg::autoloader_data) install.data.push_back(a.value);
    const bool job_register =
        a.offset == reg::autoloader_control || a.offset == reg::autoloader_descriptor;
    if (a.write && job_register) install.control.push_back(a);
    // Reads of the control register count as flushes only between the first job-register write,
    // which sets control to 0, and the second, the first job's descriptor. Later reads of the same
    // register belong to the running jobs and would otherwise be taken for flushes.
    if (!a.write && a.offset == reg::autoloader_control && install.control.size() == 1) {
      install.flush_after_word.push_back(install.data.size());
    }
  }
  return install;
}

// The expected writes are one clearing of the control register, then descriptor and control for
// each of the two jobs; a job's descriptor has to be in place before the control write that
// follows it. The descriptors vary with the padded size: 100 bytes pad to 1024, which shows as
// 0x400 in the first and 1 in the second, while 4096 bytes show as 0x1000 and 4.
TEST(InstallBootloader, FeedsTheWordsAndRunsBothJobs) {
  struct Case {
    std::size_t bytes;
    std::uint32_t tiles;
    std::vector<Access> control;
  };
  constexpr ipu_driver::RegisterOffset control = reg::autoloader_control;
  constexpr ipu_driver::RegisterOffset descriptor = reg::autoloader_descriptor;
  const Case cases[] = {
      // K = 1, L = 255 & 0x3F = 63.
      {100,
       64,
       {{true, control, 0},
        {true, descriptor, 0x2000400},
        {true, control, 0x10013F},
        {true, descriptor, 0x209C001},
        {true, control, 0x7F3F}}},
      // K = 4, L = 63 for 1472 tiles.
      {4096,
       1472,
       {{true, control, 0},
        {true, descriptor, 0x2001000},
        {true, control, 0x10013F},
        {true, descriptor, 0x209C004},
        {true, control, 0xB7F3F}}},
  };
  for (const Case& c : cases) {
    // A fresh fake for each row keeps the recorded accesses to this one install.
    FakePlatform fake;
    Device device = open_device(fake);
    // Plays the device's part, finishing the autoloader jobs that the install waits for.
    FakeDeviceSide side(fake);
    const auto file = pattern(c.bytes);
    auto loader = Loader::create(device, bootloader_elf({{1, bootloader_address, file}}));
    ASSERT_TRUE(loader);
    // Started after create, so the single event expected below is the one install_bootloader logs.
    support::log::Capture capture;
    ASSERT_TRUE(loader->install_bootloader(c.tiles));
    const Install install = record_install(fake);
    EXPECT_EQ(install.control, c.control) << c.bytes;
    const std::size_t words = loader->bootloader().size() / 4;
    ASSERT_EQ(install.data.size(), words);
    for (std::size_t i = 0; i < words; ++i) {
      // The data register takes the padded bootloader as little-endian 32-bit words, in file order
      // and with the padding included.
      ASSERT_EQ(install.data[i], support::load_le32(loader->bootloader().data() + 4 * i)) << i;
    }
    std::vector<std::size_t> flushes;
    // One flush follows each full group of 32 words, the last group included: 1024 bytes are 256
    // words and give 8 flushes at 32, 64, ..., 256, and 4096 bytes give 32.
    for (std::size_t n = 32; n <= words; n += 32) flushes.push_back(n);
    EXPECT_EQ(install.flush_after_word, flushes) << "after words 31, 63, ..., never after word 0";
    ASSERT_EQ(capture.events().size(), 1u);
    EXPECT_EQ(support::log::format_event(capture.events()[0]),
              fmt::format("DEBUG installing secondary bootloader tile_count={} bootloader_bytes={}",
                          c.tiles, loader->bootloader().size()));
  }
}

// --- Application load -------------------------------------------------------

ipu_package::Application application(std::size_t tiles, std::size_t image_bytes) {
  ipu_package::Application app;
  for (std::size_t t = 0; t < tiles; ++t) {
    ipu_package::TileImage tile;
    // Physical tile and package index are the same here. The result of from() is dereferenced
    // unchecked, so the count must stay within the valid tile numbers.
    tile.physical_tile = *ipu_package::PhysicalTile::from(t);
    tile.entry_point = image_address;
    ipu_package::Segment segment;
    segment.address = image_address;
    // The tile number seeds the pattern, so that an image placed under the wrong tile of a batch
    // is noticed. The seed wraps at 256, which is beyond the 64 tiles of one batch.
    segment.data = pattern(image_bytes, static_cast<std::uint8_t>(t));
    segment.memory_size = static_cast<std::uint32_t>(image_bytes);
    segment.flags = 5;
    tile.segments.push_back(std::move(segment));
    app.tiles.push_back(std::move(tile));
  }
  return app;
}

// The buffer content that must be in place when batch `b` is handed over.
std::vector<std::uint8_t> expected_batch(const ipu_package::Application& app, std::size_t b) {
  // Builds the whole buffer from zero, not just the part the batch fills, so comparing against it
  // also finds leftovers between and behind the images. The package must hold at least 64 * (b +
  // 1) tiles, as the index is not checked. Framing comes from the driver's own frame_tile: what
  // this verifies independently is placement, padding and descriptors, not the frame format.
  std::vector<std::uint8_t> buffer(buffer_bytes, 0);
  std::size_t offset = transport::descriptor_area_bytes;
  for (std::size_t j = 0; j < transport::batch_tiles; ++j) {
    const ipu_package::TileImage& tile = app.tiles[transport::batch_tiles * b + j];
    std::vector<std::uint8_t> image = app.tile_image(tile.physical_tile).value();
    // Short images are padded with zeros before framing, so the padding travels inside frames and
    // counts in the descriptor.
    if (image.size() < transport::min_image_bytes) image.resize(transport::min_image_bytes, 0);
    const auto framed = ipu_driver::frame_tile(tile.physical_tile, image).value();
    std::uint8_t* descriptor = buffer.data() + transport::descriptor_bytes * j;
    // A descriptor starts with the byte offset of the tile's first frame and the number of frames.
    // With 21 frames of 1024 bytes per tile, tile 0 starts at 4096, behind the descriptor area,
    // and tile 1 at 4096 + 21504 = 25600.
    support::store_le32(descriptor, static_cast<std::uint32_t>(offset));
    support::store_le32(descriptor + 4,
                        static_cast<std::uint32_t>(framed.size() / transport::frame_bytes));
    std::memcpy(buffer.data() + offset, framed.data(), framed.size());
    offset += framed.size();
  }
  return buffer;
}

Loader make_loader(const Device& device) {
  // 4096 bytes is the largest bootloader create accepts and needs no padding; the log lines
  // expected below name that size.
  return Loader::create(device, bootloader_elf({{1, bootloader_address, pattern(4096)}})).value();
}

TEST(Load, EachHandOverShowsExactlyTheBatchOnAZeroBuffer) {
  // Batch 0 carries 21-frame images, batch 1 minimal 17-frame ones, so the
  // second hand-over must not show the tail of the first.
  ipu_package::Application app = application(128, 20000);
  // The memory size has to shrink with the data. Left at 20000, the image would be filled up with
  // zeros and still take 21 frames.
  for (std::size_t t = 64; t < 128; ++t) {
    app.tiles[t].segments[0].data.resize(100);
    app.tiles[t].segments[0].memory_size = 100;
  }
  FakePlatform fake;
  Device device = open_device(fake);
  // Starting from all ones makes each bit the loader clears visible: 0xFFFFFBFD during the load
  // has bits 1 and 10 cleared, and the full value must be back afterwards.
  fake.reg(reg::ccsr) = 0xFFFFFFFF;
  FakeDeviceSide side(fake);
  std::vector<bool> matched;
  bool sentinel = false;
  side.on_mark = [&](std::uint32_t mark) {
    // The mark is already in side.marks when the callback runs, so n counts from 0: 0 and 1 are
    // the batches, 2 the sentinel, 3 the final mark.
    const std::size_t n = side.marks.size() - 1;
    // These four checks run at every mark, the final one included, so the setup has to last for
    // the whole load and not only for the first batch.
    EXPECT_EQ(fake.reg(reg::loader_setup), reg::loader_setup_value);
    EXPECT_EQ(fake.reg(reg::ccsr), 0xFFFFFBFDu);
    EXPECT_EQ(fake.reg(ipu_driver::xb::address(0)), 0x2u);
    EXPECT_EQ(fake.reg(ipu_driver::xb::address(8)), 0x7FFFFFAu);
    if (n < 2) {
      const auto expected = expected_batch(app, n);
      // Compared inside the callback, because the next hand-over rewrites the buffer and the load
      // unmaps it before returning.
      matched.push_back(std::memcmp(side.buffer(), expected.data(), buffer_bytes) == 0);
    } else if (n == 2) {
      sentinel = std::all_of(side.buffer(), side.buffer() + buffer_bytes,
                             [](std::uint8_t b) { return b == transport::sentinel_byte; });
    }
    (void)mark;
  };
  support::log::Capture capture;
  auto loaded = make_loader(device).load(app, 0);
  ASSERT_TRUE(loaded) << loaded.error().display();
  // The length matters as much as the values: a hand-over that never came would leave the vector
  // short.
  EXPECT_EQ(matched, (std::vector<bool>{true, true}));
  EXPECT_TRUE(sentinel);
  // Two batches and the sentinel each raise 1. The final mark is the number of batches when load
  // is given 0: 2 here, 3 for the three batches of the following test.
  EXPECT_EQ(side.marks, (std::vector<std::uint32_t>{1, 1, 1, 2}));

  std::vector<std::string> events;
  for (const auto& e : capture.events()) {
    // Trace events are left out, so the exact list below pins only the messages from DEBUG
    // upwards.
    if (e.level != support::log::Level::Trace) events.push_back(support::log::format_event(e));
  }
  EXPECT_EQ(events,
            (std::vector<std::string>{
                "INFO loading application tile_count=128 final_mark=0",
                "DEBUG installing secondary bootloader tile_count=128 bootloader_bytes=4096",
                fmt::format("DEBUG submitting application tile batch batch=0 first_tile=0 "
                            "transport_bytes={}",
                            4096 + 64 * 21 * 1024),
                fmt::format("DEBUG submitting application tile batch batch=1 first_tile=64 "
                            "transport_bytes={}",
                            4096 + 64 * 17 * 1024),
                "INFO application loaded and initial synchronization completed tile_count=128"}));

  // Restored, detached, unmapped.
  EXPECT_EQ(fake.reg(reg::ccsr), 0xFFFFFFFFu);
  for (std::uint32_t i = 0; i < 16; ++i) {
    // Entries 0 to 7 read 0x2 during the load as well as after it, whereas 8 to 15 must have left
    // the value 0x7FFFFFA seen at the marks.
    EXPECT_EQ(fake.reg(ipu_driver::xb::address(i)), i < 8 ? 0x2u : 0x20820Au);
  }
  EXPECT_EQ(fake.detached, std::vector<std::uint64_t>{transport::buffer_index});
  EXPECT_EQ(fake.anonymous_unmaps, 1);
  ASSERT_EQ(fake.attached.size(), 1u);
  EXPECT_EQ(fake.attached[0].size, buffer_bytes);
  EXPECT_EQ(fake.attached[0].index, transport::buffer_index);
}

TEST(Load, SegmentsWithGapsInAnyOrderReachTheBufferAsTheirReconstructedImage) {
  // Each tile lists its segments out of address order: data that ends inside
  // its memory size, a segment of zeros only, data straddling frame
  // boundaries after a gap, one ending exactly on a frame boundary, and a
  // zero-size one. Batch sizes go large, small, then large again, so every
  // hand-over must also show none of the previous batch beyond its own end.
  ipu_package::Application app;
  for (std::uint32_t t = 0; t < 192; ++t) {
    const std::uint32_t batch = t / 64;
    // Frames carry 992 image bytes. The middle batch ends at 16692, inside its 17th frame; the
    // outer ones are 3 to 7 frames longer, varying from tile to tile, so frame offsets are not
    // evenly spaced either.
    const std::uint32_t stretch = batch == 1 ? 0 : 992 * (3 + t % 5);
    ipu_package::TileImage tile;
    // The physical order differs from the package order.
    tile.physical_tile = ipu_package::PhysicalTile{191 - t};
    tile.entry_point = image_address;
    // Takes the data length before the memory size, the reverse of the order in Segment itself, so
    // the two are easy to swap when adding a row.
    const auto seg = [](std::uint32_t address, std::size_t data, std::uint32_t memory,
                        std::uint8_t seed) {
      return ipu_package::Segment{address, memory, pattern(data, seed), 5};
    };
    const std::uint32_t high = image_address + 16692 + stretch;
    // The highest segment comes first in the list, so an image length taken from the last segment
    // listed would be too short.
    tile.segments.push_back(seg(high - 1500, 1500, 1500, static_cast<std::uint8_t>(t)));
    tile.segments.push_back(seg(image_address + 5000, 0, 3000, 0));
    tile.segments.push_back(seg(image_address, 700, 1200, static_cast<std::uint8_t>(t + 1)));
    // Starts 40 bytes before the end of the ninth frame and runs to 10988, which spreads its 2100
    // bytes over four frames.
    tile.segments.push_back(
        seg(image_address + 992 * 9 - 40, 2100, 2100, static_cast<std::uint8_t>(t + 2)));
    tile.segments.push_back(
        seg(image_address + 992 * 12 - 500, 500, 500, static_cast<std::uint8_t>(t + 3)));
    // Lies in the gap between 1200 and 5000 and must change nothing there.
    tile.segments.push_back(seg(image_address + 2000, 0, 0, 0));
    app.tiles.push_back(std::move(tile));
  }
  // Makes sure the unusual layout is a valid package, so that a failure further down points at the
  // loader.
  ASSERT_TRUE(app.validate());

  FakePlatform fake;
  Device device = open_device(fake);
  fake.reg(reg::ccsr) = 0xFFFFFFFF;
  FakeDeviceSide side(fake);
  std::vector<bool> matched;
  side.on_mark = [&](std::uint32_t) {
    const std::size_t n = side.marks.size() - 1;
    if (n < 3) {
      const auto expected = expected_batch(app, n);
      const auto* seen = side.buffer();
      // Finds the first differing byte instead of a plain yes or no, so a failure reports the
      // offset; equal buffers give buffer_bytes.
      const auto* first_difference =
          std::mismatch(seen, seen + buffer_bytes, expected.data()).first;
      EXPECT_EQ(first_difference - seen, static_cast<std::ptrdiff_t>(buffer_bytes))
          << "batch " << n;
      matched.push_back(first_difference == seen + buffer_bytes);
    }
  };
  auto loaded = make_loader(device).load(app, 0);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(matched, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(side.marks, (std::vector<std::uint32_t>{1, 1, 1, 1, 3}));
}

TEST(Load, ABatchThatChangesOneTilesShapeShowsNoneOfTheLastBatch) {
  const ipu_package::Application app = ipu_driver_test::reshaped_batches_application();
  ASSERT_TRUE(app.validate());
  // Taken from the application, so the helper may gain or lose batches without a change here.
  const std::size_t batches = app.tiles.size() / transport::batch_tiles;
  FakePlatform fake;
  Device device = open_device(fake);
  FakeDeviceSide side(fake);
  std::vector<std::size_t> matched;
  side.on_mark = [&](std::uint32_t) {
    const std::size_t n = side.marks.size() - 1;
    // The sentinel and the final mark come after the batches and have no expected batch to compare
    // with.
    if (n >= batches) return;
    const auto expected = expected_batch(app, n);
    const auto* seen = side.buffer();
    const auto* first_difference = std::mismatch(seen, seen + buffer_bytes, expected.data()).first;
    EXPECT_EQ(first_difference - seen, static_cast<std::ptrdiff_t>(buffer_bytes))
        << "batch " << n << ", where " << ipu_driver_test::reshaped_batch_change(n);
    // Keeps the batch number, so the comparison at the end shows which batches differed or never
    // arrived.
    if (first_difference == seen + buffer_bytes) matched.push_back(n);
  };
  auto loaded = make_loader(device).load(app, 0);
  ASSERT_TRUE(loaded) << loaded.error().display();
  std::vector<std::size_t> all(batches);
  for (std::size_t b = 0; b < batches; ++b) all[b] = b;
  EXPECT_EQ(matched, all);
}

}  // namespace
