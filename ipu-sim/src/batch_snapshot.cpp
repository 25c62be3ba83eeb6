#include "batch_snapshot.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace ipu_sim {

namespace {

constexpr std::size_t block_chunks = 64;  // one bitmap word
constexpr std::size_t block_bytes = 16 * block_chunks;
// A block's chunks but its first and last: a frame's payload.
constexpr std::size_t inner_offset = 16;
constexpr std::size_t inner_bytes = block_bytes - 32;
constexpr std::uint64_t inner_bits = 0x7FFF'FFFF'FFFF'FFFE;  // chunks 1 to 62

// The bulk of a batch is compared against zeros by the C library's memcmp,
// the fastest reader the machine offers.
const std::array<std::uint8_t, inner_bytes> zeros{};

bool nonzero_chunk(const std::uint8_t* p) {
  std::uint64_t w[2];
  std::memcpy(w, p, sizeof w);
  return (w[0] | w[1]) != 0;
}

}  // namespace

void BatchSnapshot::take(std::span<const std::uint8_t> bytes) {
  size_ = bytes.size();
  chunks_ = size_ / chunk;
  if (!copies_ || copies_->size() < size_)
    copies_ = std::make_unique<ReservedMemory>(size_, ReservedMemory::Pages::Base);
  nonzero_.assign((chunks_ + block_chunks - 1) / block_chunks, 0);
  std::uint8_t* to = copies_->data();
  auto keep = [&](std::size_t c) {
    const std::uint8_t* from = bytes.data() + c * chunk;
    if (!nonzero_chunk(from)) return;
    nonzero_[c / block_chunks] |= std::uint64_t{1} << (c % block_chunks);
    std::memcpy(to, from, chunk);
    to += chunk;
  };
  std::size_t c = 0;
  for (; c + block_chunks <= chunks_; c += block_chunks) {
    // A frame of zero payload: only its header and tail are kept.
    if (std::memcmp(bytes.data() + c * chunk + inner_offset, zeros.data(), inner_bytes) == 0) {
      keep(c);
      keep(c + block_chunks - 1);
      continue;
    }
    for (std::size_t l = c; l < c + block_chunks; ++l) keep(l);
  }
  for (; c < chunks_; ++c) keep(c);
  // The bytes after the last whole chunk.
  if (const std::size_t tail = size_ % chunk; tail != 0) {
    std::memcpy(to, bytes.data() + chunks_ * chunk, tail);
  }
}

std::optional<BatchSnapshot::Change> BatchSnapshot::first_change(
    std::span<const std::uint8_t> now) const {
  const std::size_t compared = std::min(size_, now.size());
  // The next copy: the chunks are walked in the order they were copied.
  const std::uint8_t* copy = copies_ ? copies_->data() : nullptr;
  // The first differing byte of `n` bytes at `at`, against `held` or zero.
  auto change_in = [&](std::size_t at, std::size_t n,
                       const std::uint8_t* held) -> std::optional<Change> {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t before = held != nullptr ? held[i] : 0;
      if (now[at + i] != before) return Change{at + i, before, now[at + i]};
    }
    return std::nullopt;
  };
  // Chunk c against what it held.
  auto compare_chunk = [&](std::size_t c) -> std::optional<Change> {
    const std::uint8_t* at = now.data() + c * chunk;
    if (copied(c)) {
      const std::uint8_t* held = copy;
      copy += chunk;
      if (std::memcmp(at, held, chunk) != 0) return change_in(c * chunk, chunk, held);
    } else if (nonzero_chunk(at)) {
      return change_in(c * chunk, chunk, nullptr);
    }
    return std::nullopt;
  };
  const std::size_t whole = std::min(chunks_, compared / chunk);
  std::size_t c = 0;
  for (; c + block_chunks <= whole; c += block_chunks) {
    const std::uint64_t held = nonzero_[c / block_chunks];
    if ((held & inner_bits) == 0) {
      // Held as a frame of zero payload: its header, payload, then tail.
      if (auto change = compare_chunk(c)) return change;
      const std::uint8_t* inner = now.data() + c * chunk + inner_offset;
      if (std::memcmp(inner, zeros.data(), inner_bytes) != 0) {
        return change_in(c * chunk + inner_offset, inner_bytes, nullptr);
      }
      if (auto change = compare_chunk(c + block_chunks - 1)) return change;
      continue;
    }
    for (std::size_t l = c; l < c + block_chunks; ++l) {
      if (auto change = compare_chunk(l)) return change;
    }
  }
  for (; c < whole; ++c) {
    if (auto change = compare_chunk(c)) return change;
  }
  // What is left: a chunk that `now` cuts short, or the tail copied after
  // every chunk. Either is held at the next copy, unless a cut-short chunk
  // held only zeros.
  const std::size_t at = whole * chunk;
  if (at >= compared) return std::nullopt;
  const bool cut_short = whole < chunks_;
  return change_in(at, compared - at, !cut_short || copied(whole) ? copy : nullptr);
}

}  // namespace ipu_sim
