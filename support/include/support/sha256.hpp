#pragma once
// A running SHA-256 computation (FIPS 180-4), without a cryptographic library.
// Nothing in it can fail: it is a plain value, asked for its digest as often
// as one likes, and input after a digest simply extends the message.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace support {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);
  void update_byte(std::uint8_t byte);

  // The digest of everything fed so far.
  [[nodiscard]] Digest digest() const;

  // 64 lowercase hexadecimal digits, most significant nibble first.
  [[nodiscard]] static std::string hex(const Digest& digest);

 private:
  void compress();

  std::array<std::uint32_t, 8> state_ = {
      0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
  };
  std::array<std::uint8_t, 64> block_{};
  std::size_t used_ = 0;      // bytes waiting in block_
  std::uint64_t length_ = 0;  // bytes fed so far
};

// The hexadecimal digest of `bytes`, as the kernel cache, the SDK's metadata
// and recordings write one.
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace support
