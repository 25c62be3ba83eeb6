// SHA-256 as FIPS 180-4 defines it, computed here rather than through a
// cryptographic library: the cache key is a few hundred bytes per run, and
// starting such a library (loading it, its providers and its error strings)
// cost every run milliseconds for a digest of microseconds.
//
// Input is gathered into 64-byte blocks; each full block is compressed into
// the eight-word state. Finishing pads with 0x80, zeros to 56 bytes into the
// last block and the message length in bits as a big-endian 64-bit number.

#include "ipu_elf/sha256.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ipu_elf {

namespace {

constexpr std::array<std::uint32_t, 64> kRoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::array<std::uint32_t, 8> kInitialState = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

struct Sha256::Context {
  std::array<std::uint32_t, 8> state = kInitialState;
  std::array<std::uint8_t, 64> block{};
  std::size_t used = 0;      // bytes waiting in `block`
  std::uint64_t length = 0;  // bytes fed so far
  bool finished = false;

  void compress() {
    std::array<std::uint32_t, 64> w{};
    for (std::size_t t = 0; t < 16; ++t) {
      w[t] = std::uint32_t{block[4 * t]} << 24 | std::uint32_t{block[4 * t + 1]} << 16 |
             std::uint32_t{block[4 * t + 2]} << 8 | std::uint32_t{block[4 * t + 3]};
    }
    for (std::size_t t = 16; t < 64; ++t) {
      const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (std::size_t t = 0; t < 64; ++t) {
      const std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
      const std::uint32_t choice = (e & f) ^ (~e & g);
      const std::uint32_t t1 = h + s1 + choice + kRoundConstants[t] + w[t];
      const std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
      const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
      const std::uint32_t t2 = s0 + majority;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }

  void feed(std::span<const std::uint8_t> bytes) {
    length += bytes.size();
    while (!bytes.empty()) {
      const std::size_t take = std::min(bytes.size(), block.size() - used);
      std::memcpy(block.data() + used, bytes.data(), take);
      used += take;
      bytes = bytes.subspan(take);
      if (used == block.size()) {
        compress();
        used = 0;
      }
    }
  }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (context_->finished || bytes.empty()) return;
  context_->feed(bytes);
}

void Sha256::update(std::string_view text) {
  update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                       text.size()));
}

void Sha256::update_byte(std::uint8_t byte) { update(std::span<const std::uint8_t>(&byte, 1)); }

std::expected<Sha256::Digest, ElfError> Sha256::finish() {
  Context& c = *context_;
  // A finished computation takes no more input and has no second digest.
  if (c.finished) return std::unexpected(ElfError(support::IoError(ENOMEM)));
  c.finished = true;
  const std::uint64_t bits = c.length * 8;
  c.block[c.used++] = 0x80;
  if (c.used > 56) {
    std::fill(c.block.begin() + static_cast<std::ptrdiff_t>(c.used), c.block.end(), 0);
    c.compress();
    c.used = 0;
  }
  std::fill(c.block.begin() + static_cast<std::ptrdiff_t>(c.used), c.block.begin() + 56, 0);
  for (std::size_t i = 0; i < 8; ++i)
    c.block[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  c.compress();
  Digest digest{};
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t k = 0; k < 4; ++k) {
      digest[4 * i + k] = static_cast<std::uint8_t>(c.state[i] >> (24 - 8 * k));
    }
  }
  return digest;
}

std::string Sha256::hex(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (const std::uint8_t byte : digest) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xF]);
  }
  return text;
}

}  // namespace ipu_elf
