// Host buffers and their attachment against the scripted fake: the maps and
// advice of a buffer, and the attach record. The exchange-buffer guard and
// what holds on every platform are in tests/platforms/load_test.cpp.

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "device_fixture.hpp"
#include "fake_platform.hpp"
#include "ipu_driver/exchange_buffer.hpp"
#include "ipu_driver/host_buffer.hpp"
#include "ipu_driver/transport.hpp"

namespace {

using ipu_driver::Device;
using ipu_driver_test::FakePlatform;
using ipu_driver_test::open_device;
using ipu_driver_test::os_message;
namespace ioctl = ipu_driver::ioctl;
namespace transport = ipu_driver::transport;

// Huge pages first: whole 2 MiB pages mapped lazily, advised and populated;
// any refusal unmaps what was made and falls back to a pre-faulted mapping of
// the buffer's own length.
TEST(HostBuffer, MapsZeroedMemoryOnHugePagesOrPrefaultedAndUnmapsItOnce) {
  using Map = FakePlatform::AnonymousMap;
  // Without MAP_POPULATE the pages are not touched at mapping time, so the huge-page advice can
  // still take effect before the first write.
  constexpr int lazy = MAP_PRIVATE | MAP_ANONYMOUS;
  constexpr int prefaulted = lazy | MAP_POPULATE;
  constexpr std::size_t length = transport::buffer_bytes;
  // The buffer's length rounded up to whole 2 MiB pages, 21 * 0x200000. It is written out as a
  // number, so it must be changed by hand if buffer_bytes moves to another page count.
  constexpr std::size_t huge = 0x2A00000;  // 21 huge pages
  struct Case {
    const char* what;
    int lazy_map_errno = 0;
    // The advice value the fake refuses; -1 matches none, so all advice succeeds.
    int advice_refused = -1;
    // Length and flags of each mapping call in order, refused calls included.
    std::vector<std::pair<std::size_t, int>> maps;
    std::vector<int> advice;
    // Lengths in the order they are unmapped: a given-up huge mapping comes first, the buffer's
    // own at its destruction last.
    std::vector<std::size_t> unmaps;
  };
  // When the lazy mapping itself is refused there is nothing to advise or to unmap, so that row
  // has no advice and one unmap only. A refusal of either advice gives back the huge mapping
  // before the fallback is made.
  const Case cases[] = {
      {"huge pages", 0, -1, {{huge, lazy}}, {MADV_HUGEPAGE, MADV_POPULATE_WRITE}, {huge}},
      {"no transparent huge pages",
       0,
       MADV_HUGEPAGE,
       {{huge, lazy}, {length, prefaulted}},
       {MADV_HUGEPAGE},
       {huge, length}},
      {"a kernel without populate advice",
       0,
       MADV_POPULATE_WRITE,
       {{huge, lazy}, {length, prefaulted}},
       {MADV_HUGEPAGE, MADV_POPULATE_WRITE},
       {huge, length}},
      {"the lazy mapping refused", ENOMEM, -1, {{huge, lazy}, {length, prefaulted}}, {}, {length}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePlatform fake;
    fake.lazy_map_errno = c.lazy_map_errno;
    fake.advice_refused = c.advice_refused;
    {
      // The inner block ends the buffer's life before the unmaps are compared below.
      auto buffer = ipu_driver::HostBuffer::create(fake, length);
      ASSERT_TRUE(buffer);
      // Two HostBuffer objects are destroyed at the end of this block, yet each row expects one
      // unmap for the final mapping: the moved-from buffer must give up its ownership.
      ipu_driver::HostBuffer moved = std::move(*buffer);
      EXPECT_EQ(moved.size(), length);
      const std::span<std::uint8_t> bytes = moved.bytes_mut();
      EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
    }
    std::vector<std::pair<std::size_t, int>> maps;
    for (const Map& map : fake.anonymous_map_calls) maps.emplace_back(map.length, map.flags);
    EXPECT_EQ(maps, c.maps);
    EXPECT_EQ(fake.advice, c.advice);
    EXPECT_EQ(fake.unmapped_lengths, c.unmaps);
  }

  // With anonymous mappings failing, the fallback cannot help either and the error number reaches
  // the caller.
  FakePlatform fake;
  fake.map_anonymous_errno = ENOMEM;
  auto failed = ipu_driver::HostBuffer::create(fake, 8192);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "allocate pinned host buffer: " + os_message(ENOMEM));
}

TEST(BufferAttachment, AttachesWithTheRecordAndDetachesOnDrop) {
  FakePlatform fake;
  Device device = open_device(fake);
  // The record carries this raw address, so the memory has to outlive the attachment; static
  // storage makes sure of that.
  alignas(8) static std::uint8_t memory[64];
  {
    auto attachment = ipu_driver::BufferAttachment::create(device, 3, memory, sizeof memory);
    ASSERT_TRUE(attachment);
    ASSERT_EQ(fake.attached.size(), 1u);
    EXPECT_EQ(fake.attached[0].index, 3u);
    EXPECT_EQ(fake.attached[0].size, 64u);
    EXPECT_EQ(fake.attached[0].address, reinterpret_cast<std::uintptr_t>(memory));
    // The detach belongs to the attachment's destructor and must not be sent while it is alive.
    EXPECT_TRUE(fake.detached.empty());
  }
  // Exactly one attach and one detach, in that order. The comparison also relies on open_device()
  // leaving no requests of its own in the record.
  EXPECT_EQ(fake.requests(),
            (std::vector<unsigned long>{ioctl::attach_host_buffer, ioctl::detach_host_buffer}));
  EXPECT_EQ(fake.detached, std::vector<std::uint64_t>{3});
}

TEST(BufferAttachment, RefusedAttachmentsYieldNoAttachment) {
  FakePlatform fake;
  Device device = open_device(fake);
  alignas(8) static std::uint8_t memory[64];
  // 1 << 32 is the first length that does not fit in 32 bits. The array has only 64 bytes, so the
  // length must be refused before the memory is used.
  const std::tuple<std::size_t, const char*> sizes[] = {
      {std::size_t{1} << 32, "invalid device data: host buffer too large"},
      {0, "invalid device data: empty host buffer"},
  };
  for (const auto& [length, error] : sizes) {
    auto attachment = ipu_driver::BufferAttachment::create(device, 0, memory, length);
    ASSERT_FALSE(attachment);
    EXPECT_EQ(attachment.error().display(), error);
  }
  // Both lengths are checked before the request is made, so the driver never sees them.
  EXPECT_TRUE(fake.ioctls.empty()) << "nothing is sent to the driver";

  // The pair is the call's return value and the errno that goes with it.
  fake.ioctl_results[ioctl::attach_host_buffer] = {-1, EFAULT};
  {
    auto attachment = ipu_driver::BufferAttachment::create(device, 0, memory, sizeof memory);
    ASSERT_FALSE(attachment);
    EXPECT_EQ(attachment.error().display(), "attach host buffer: " + os_message(EFAULT));
  }
  // Checked after the block, when a destructor that wrongly sent a detach for index 0 would
  // already have run.
  EXPECT_TRUE(fake.detached.empty()) << "a failed attach is never detached";
}

TEST(BlockSignals, AFailingMaskIsReportedWithItsErrorNumber) {
  FakePlatform fake;
  // The error number is the call's result, as with pthread_sigmask, and is not left in errno. A
  // message built from errno would name whatever an earlier call had put there.
  fake.signal_mask_result = EINVAL;
  auto blocked = ipu_driver::block_device_interrupt_signals(fake);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().display(), "block device interrupt signals: " + os_message(EINVAL));
}

}  // namespace
