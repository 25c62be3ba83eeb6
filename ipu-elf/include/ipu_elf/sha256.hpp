#pragma once
// A running SHA-256 computation (FIPS 180-4), without a cryptographic library.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ipu_elf/error.hpp"

namespace ipu_elf {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);
  void update_byte(std::uint8_t byte);

  // The digest of everything fed so far. A computation gives one digest: a
  // second finish fails, as Io with ENOMEM, and input after the first is
  // ignored.
  [[nodiscard]] std::expected<Digest, ElfError> finish();

  // 64 lowercase hexadecimal digits, most significant nibble first.
  [[nodiscard]] static std::string hex(const Digest& digest);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace ipu_elf
