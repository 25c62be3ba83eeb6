/*
 * Builds a small ELF file in memory, in either word size, and the patterned bytes tests use as
 * contents. The file header and the whole program header table are reserved first. Each segment
 * then fills its table entry and appends its bytes, so the data follows in the order of the
 * segments given.
 */
#include "bootloader_elf.hpp"

#include "support/bytes.hpp"

namespace ipu_driver_test {

std::vector<std::uint8_t> bootloader_elf(const std::vector<ElfSegment>& segments, bool elf64) {
  const std::size_t header = elf64 ? 64 : 52;
  const std::size_t phentsize = elf64 ? 56 : 32;
  // Zero filling matters: fields not stored below, such as the section header offset and count,
  // stay 0.
  std::vector<std::uint8_t> out(header + phentsize * segments.size(), 0);
  std::uint8_t* h = out.data();
  h[0] = 0x7F;
  h[1] = 'E';
  h[2] = 'L';
  h[3] = 'F';
  h[4] = elf64 ? 2 : 1;              // class
  h[5] = 1;                          // little-endian
  h[6] = 1;                          // version
  support::store_le16(h + 16, 2);    // ET_EXEC
  support::store_le16(h + 18, 248);  // IPU tile
  support::store_le32(h + 20, 1);
  if (elf64) {
    // The entry point is fixed and does not follow the segments' addresses.
    support::store_le64(h + 24, 0x4C000);  // entry
    support::store_le64(h + 32, header);   // phoff
    support::store_le16(h + 52, 64);
    support::store_le16(h + 54, 56);
    support::store_le16(h + 56, static_cast<std::uint16_t>(segments.size()));
    support::store_le16(h + 58, 64);
  } else {
    support::store_le32(h + 24, 0x4C000);
    support::store_le32(h + 28, static_cast<std::uint32_t>(header));
    support::store_le16(h + 40, 52);
    support::store_le16(h + 42, 32);
    support::store_le16(h + 44, static_cast<std::uint16_t>(segments.size()));
    support::store_le16(h + 46, 40);
  }
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const ElfSegment& s = segments[i];
    // The end of the file so far is where this segment's bytes will go. With two ELF32 segments
    // the first starts at 52 + 2 * 32 = 116; if it holds 100 bytes, the second starts at 216.
    const std::uint64_t offset = out.size();
    const std::uint64_t file_size = s.bytes.size();
    // A memory size above the file size describes a tail that the file does not supply.
    const std::uint64_t memory_size = s.memory_size.value_or(file_size);
    // Computed anew for each segment, because the insert below may reallocate the buffer and leave
    // an older pointer dangling.
    std::uint8_t* p = out.data() + header + phentsize * i;
    if (elf64) {
      support::store_le32(p + 0, s.type);
      // Flags 5 are read and execute. ELF64 keeps them right after the type, while ELF32 has them
      // near the end, at offset 24.
      support::store_le32(p + 4, 5);
      support::store_le64(p + 8, offset);
      support::store_le64(p + 16, s.address);
      support::store_le64(p + 24, s.address);
      support::store_le64(p + 32, file_size);
      support::store_le64(p + 40, memory_size);
      support::store_le64(p + 48, 4);
    } else {
      support::store_le32(p + 0, s.type);
      support::store_le32(p + 4, static_cast<std::uint32_t>(offset));
      support::store_le32(p + 8, static_cast<std::uint32_t>(s.address));
      support::store_le32(p + 12, static_cast<std::uint32_t>(s.address));
      support::store_le32(p + 16, static_cast<std::uint32_t>(file_size));
      support::store_le32(p + 20, static_cast<std::uint32_t>(memory_size));
      support::store_le32(p + 24, 5);
      support::store_le32(p + 28, 4);
    }
    out.insert(out.end(), s.bytes.begin(), s.bytes.end());
  }
  return out;
}

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> out(size);
  // The first byte is the seed itself, modulo 251: with seed 1 the bytes run 1, 2, up to 250 at
  // index 249, then 0. A period of 251 does not line up with power-of-two blocks, so a block
  // shifted by 256 bytes differs.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i + seed) % 251);
  return out;
}

}  // namespace ipu_driver_test
