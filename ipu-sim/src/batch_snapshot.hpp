#pragma once
// The batch the device holds, as the host handed it over, so that the card
// can name a byte the host changed before the device answered.
//
// Most of a batch is the zero payload that extends the images, so the
// snapshot holds the bytes in 16-byte chunks: one bit per chunk says whether
// it held anything but zeros, and only those chunks are copied, one after
// the other in chunk order (a frame of zero payload costs its header and its
// tail, 32 bytes, so the copies of a probe's batch stay in the processor's
// cache instead of being spread over a buffer as long as the batch). Taking
// it reads the batch once, comparing once more, 64 bytes at a time, walking
// the copies in the same order. A 1024-byte frame that starts at a multiple
// of 1024 has one bitmap word to itself (header, 62 payload chunks, tail),
// so once the buffer is known to hold what the snapshot holds, the snapshot
// also says which payloads are zero without the device reading them a third
// time. The storage is kept from batch to batch.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "reserved_memory.hpp"

namespace ipu_sim {

class BatchSnapshot {
 public:
  struct Change {
    std::size_t offset = 0;
    std::uint8_t was = 0;
    std::uint8_t now = 0;
  };

  // Holds `bytes` as they are now, in place of what it held.
  void take(std::span<const std::uint8_t> bytes);

  // The first byte of the held ones that `now` (as long as the snapshot or
  // shorter) no longer has; nothing when both agree.
  [[nodiscard]] std::optional<Change> first_change(std::span<const std::uint8_t> now) const;
  // Whether the held bytes [offset, offset + length) are known to be all
  // zero: false for bytes outside the snapshot and for a range that only
  // partly covers a chunk that held anything. Inline, since the device asks
  // it for every frame of every batch.
  [[nodiscard]] bool zero(std::size_t offset, std::size_t length) const {
    if (offset > size_ || length > size_ - offset) return false;
    if (length == 0) return true;
    const std::size_t first = offset / chunk;
    const std::size_t last = (offset + length - 1) / chunk;  // inclusive
    if (last >= chunks_) return false;
    for (std::size_t c = first; c <= last;) {
      // As many chunks of this bitmap word as the range covers, at once.
      const std::size_t bit = c % 64;
      const std::size_t n = std::min<std::size_t>(64 - bit, last - c + 1);
      const std::uint64_t mask =
          n == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << n) - 1) << bit;
      if (nonzero_[c / 64] & mask) return false;
      c += n;
    }
    return true;
  }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t chunk = 16;

  [[nodiscard]] bool copied(std::size_t c) const { return (nonzero_[c / 64] >> (c % 64)) & 1; }

  std::size_t size_ = 0;
  std::size_t chunks_ = 0;              // whole chunks; the rest is the tail
  std::vector<std::uint64_t> nonzero_;  // bit c % 64 of word c / 64: chunk c was copied
  // The copied chunks in chunk order, then the tail: a mapping of its own,
  // as long as the batch for a batch of nothing but non-zero chunks, of
  // which a batch touches only what it copies. On base pages, since a
  // probe's batch copies about 130 KiB and the first touch of a huge page
  // would have the kernel zero 2 MiB.
  std::unique_ptr<ReservedMemory> copies_;
};

}  // namespace ipu_sim
