/*
 * Builds and splits integers one byte at a time with shifts, lowest byte first, so neither the
 * host's byte order nor the buffer's alignment matters. The 64-bit forms work as two 32-bit
 * halves, low half first. Loads and stores take a bare pointer and check no length, so the caller
 * must provide 2, 4 or 8 bytes; the append forms make that room themselves.
 */
#pragma once
// Little-endian fields, read and written through memcpy so that misaligned
// buffers are never accessed through a cast pointer.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace support {

[[nodiscard]] inline std::uint32_t load_le32(const std::uint8_t* p) {
  // Each byte is widened before its shift: as a promoted int, a byte of 0x80 or more shifted by 24
  // would reach the sign bit.
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

[[nodiscard]] inline std::uint16_t load_le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

[[nodiscard]] inline std::uint64_t load_le64(const std::uint8_t* p) {
  return std::uint64_t{load_le32(p)} | std::uint64_t{load_le32(p + 4)} << 32;
}

inline void store_le32(std::uint8_t* p, std::uint32_t value) {
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
  p[2] = static_cast<std::uint8_t>(value >> 16);
  p[3] = static_cast<std::uint8_t>(value >> 24);
}

inline void store_le16(std::uint8_t* p, std::uint16_t value) {
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void store_le64(std::uint8_t* p, std::uint64_t value) {
  store_le32(p, static_cast<std::uint32_t>(value));
  store_le32(p + 4, static_cast<std::uint32_t>(value >> 32));
}

inline void append_le32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  // An offset rather than a pointer, since resize may move the buffer.
  const std::size_t at = out.size();
  out.resize(at + 4);
  store_le32(out.data() + at, value);
}

inline void append_le64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  const std::size_t at = out.size();
  out.resize(at + 8);
  store_le64(out.data() + at, value);
}

}  // namespace support
