// Tile relocation arithmetic: each type's range and alignment rules, the
// quantity its failure reports, and the bits it keeps around its field.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ipu_link/relocation.hpp"
#include "support/bytes.hpp"

namespace ipu_elf {
namespace {

// Drives apply_relocation, read_u32 and write over small in-memory images, then compares the bytes
// left behind or the exact error text. The table-driven tests build an eight-byte image with
// word_image, run one row through apply, and read the result back with word_at. A type's behaviour
// is spread over three tables: its number, name and width, the words it writes, and the values it
// refuses, so a change to a type usually touches more than one. The base below matters to types 6
// and 9, whose rows store the distance from it divided by 4.
constexpr std::uint32_t kBase = 0x4C000;

// The word, then four bytes no relocation may touch.
std::vector<std::uint8_t> word_image(std::uint32_t word) {
  // With eight bytes, a four-byte field fits at offsets 0 to 4 and a two-byte field at 0 to 6,
  // which is what the rejection rows with offsets 5, 6 and 7 rely on. The 0xA5 fill makes a stray
  // write into the second word visible.
  std::vector<std::uint8_t> image(8, 0xA5);
  support::store_le32(image.data(), word);
  return image;
}

// There is no bounds check here, so the caller must keep at + 4 within the image.
std::uint32_t word_at(const std::vector<std::uint8_t>& image, std::size_t at) {
  return support::load_le32(image.data() + at);
}

// Applies relocation number `type` as the linker would, given the numbers
// objects carry.
std::expected<void, ElfError> apply(std::vector<std::uint8_t>& image, std::size_t offset,
                                    std::uint32_t type, std::uint64_t value,
                                    std::uint32_t image_base) {
  // The bare number is converted without checking that it names an enumerator, so numbers such as
  // 10 or 255 reach the library's own lookup and its error.
  return apply_relocation(
      image, ResolvedRelocation{.offset = offset, .type = RelocationType{type}, .value = value},
      image_base);
}

// Test that each type's row holds the r_type number objects carry, the name
// messages give it and the bytes from its place that it may touch (what a
// relink records of it): the linker reads only the table, so this is what
// ties it to the numbers the SDK writes.
TEST(TileRelocationTypes, HaveTheirElfNumbersNamesAndFieldWidths) {
  struct Named {
    RelocationType type;
    std::uint32_t number;
    const char* name;
    // Width counts the bytes touched, not the bits of the field: abs20 stores 20 bits but reads
    // and rewrites a whole four-byte word to keep the other 12.
    std::size_t width;
  };
  const Named types[] = {
      {RelocationType::none, 0, "R_IPU_NONE", 0},
      {RelocationType::abs8, 1, "R_IPU_ABS8", 1},
      {RelocationType::abs16, 2, "R_IPU_ABS16", 2},
      {RelocationType::abs20, 3, "R_IPU_ABS20", 4},
      {RelocationType::abs32, 4, "R_IPU_ABS32", 4},
      {RelocationType::abs64, 5, "R_IPU_ABS64", 8},
      {RelocationType::base16_div4, 6, "R_IPU_BASE16_DIV4", 2},
      {RelocationType::abs18_div4, 7, "R_IPU_ABS18_DIV4", 4},
      {RelocationType::abs19_div4, 8, "R_IPU_ABS19_DIV4", 4},
      {RelocationType::base16_div4_split, 9, "R_IPU_BASE16_DIV4_SPLIT", 4},
      {RelocationType::abs16_div8, 14, "R_IPU_ABS16_DIV8", 2},
      {RelocationType::abs16_div16, 15, "R_IPU_ABS16_DIV16", 2},
      {RelocationType::abs16_div32, 16, "R_IPU_ABS16_DIV32", 2},
      {RelocationType::abs21, 17, "R_IPU_ABS21", 4},
  };
  // Equal sizes plus a successful lookup for each listed row mean that a type added to the table
  // but not listed here fails the test.
  ASSERT_EQ(std::size(types), kRelocationTypes.size());
  for (const Named& t : types) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(relocation_number(t.type), t.number);
    // The lookup goes by the literal number rather than the enumerator, so a renumbered enumerator
    // and a wrong table row both show up. The assertion that follows must stop the test, since the
    // row is dereferenced next.
    const RelocationTypeInfo* row = relocation_type_info(RelocationType{t.number});
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->type, t.type);
    EXPECT_EQ(relocation_type_name(t.type), t.name);
    EXPECT_EQ(relocation_field_width(t.type), t.width);
  }
  // These are the gap between 9 and 14, the first number past the last type, and two far values.
  // Each must give a null row, width 0 and a decimal fallback name such as "type 255".
  for (const std::uint32_t missing : {10u, 11u, 12u, 13u, 18u, 255u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(missing);
    EXPECT_EQ(relocation_type_info(RelocationType{missing}), nullptr);
    EXPECT_EQ(relocation_field_width(RelocationType{missing}), 0u);
    EXPECT_EQ(relocation_type_name(RelocationType{missing}), "type " + std::to_string(missing));
  }
}

struct Applied {
  std::uint32_t type;
  // This is the value before the base is subtracted or a scale applied: type 7 with 0x40000 stores
  // 0x10000.
  std::uint64_t value;
  std::uint32_t before;  // the word at offset 0 before the write
  std::uint32_t after;   // the word at offset 0 after it
};

// Test that every supported type writes its field and keeps the other bits.
TEST(ApplyRelocation, WritesEachTypesField) {
  // Pairs of rows over an all-zero and an all-ones word show that field bits are both set and
  // cleared while their neighbours stay. Type 7 with 0x40000 stores 0x10000 in 18 bits, so over
  // ones the top 14 bits survive and give 0xFFFD0000. Type 5 is not in this table because its
  // eight bytes would overwrite the guard word.
  const Applied cases[] = {
      {1, 0xAB, 0x11223344, 0x112233AB},
      {2, 0xBEEF, 0x11223344, 0x1122BEEF},
      {3, 0x12345, 0xFFFFFFFF, 0xFFF12345},
      {3, 0, 0xFFFFFFFF, 0xFFF00000},
      {4, 0xDEADBEEF, 0x11223344, 0xDEADBEEF},
      {6, kBase + 4 * 0x1234, 0x11223344, 0x11221234},
      {6, kBase, 0x11223344, 0x11220000},
      {7, 0x40000, 0x00000000, 0x00010000},
      {7, 0x40000, 0xFFFFFFFF, 0xFFFD0000},
      {8, 0x1FFFFC, 0x00000000, 0x0007FFFF},
      {8, 0, 0xFFFFFFFF, 0xFFF80000},
      // Type 9 splits its 16-bit field: bits 0-11 in place, 12-15 at 16-19.
      {9, 0x4C400, 0x00000000, 0x00000100},
      {9, 0x4C400, 0xFFFFFFFF, 0xFFF0F100},
      {9, 0x5C004, 0x00000000, 0x00040001},
      {9, 0x5C004, 0xFFFFFFFF, 0xFFF4F001},
      {14, 0x80, 0x11223344, 0x11220010},
      {14, 8 * 0xFFFF, 0x11223344, 0x1122FFFF},
      {15, 0xFFFF0, 0x11223344, 0x1122FFFF},
      {16, 0x20, 0x11223344, 0x11220001},
      {17, 0x100000, 0x00000000, 0x00100000},
      {17, 0, 0xFFFFFFFF, 0xFFE00000},
      {17, 0x1FFFFF, 0x00000000, 0x001FFFFF},
  };
  for (const Applied& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " value 0x" << std::hex << c.value);
    auto image = word_image(c.before);
    ASSERT_TRUE(apply(image, 0, c.type, c.value, kBase).has_value());
    EXPECT_EQ(word_at(image, 0), c.after) << std::hex << word_at(image, 0);
    EXPECT_EQ(word_at(image, 4), 0xA5A5A5A5u) << "bytes past the field are untouched";
  }
}

TEST(ApplyRelocation, Type5WritesEightBytesWithoutRangeLimit) {
  // One guard byte stands on each side of the eight written at offset 1. The bytes go least
  // significant first, and the odd offset shows that the place needs no alignment.
  std::vector<std::uint8_t> image(10, 0xEE);
  ASSERT_TRUE(apply(image, 1, 5, 0x0123456789ABCDEF, kBase).has_value());
  const std::vector<std::uint8_t> expected = {0xEE, 0xEF, 0xCD, 0xAB, 0x89,
                                              0x67, 0x45, 0x23, 0x01, 0xEE};
  EXPECT_EQ(image, expected);
  // Offset 2 is the last one that fits, as 2 + 8 equals the size of 10.
  ASSERT_TRUE(apply(image, 2, 5, std::numeric_limits<std::uint64_t>::max(), kBase));
  EXPECT_EQ(word_at(image, 2), 0xFFFFFFFFu);
}

TEST(ApplyRelocation, Type0TouchesNothingEvenFarOutside) {
  auto image = word_image(0x11223344);
  const auto before = image;
  // The offset lies far past the eight-byte image and the value exceeds 32 bits, so success shows
  // that neither is checked for type 0.
  EXPECT_TRUE(apply(image, 1'000'000, 0, 0xFFFFFFFFFFFF, kBase).has_value());
  EXPECT_EQ(image, before);
}

// Type 9's quotient is rounded down when the base is not a multiple of 4.
TEST(ApplyRelocation, Type9RoundsDownFromAnUnalignedBase) {
  auto image = word_image(0);
  // The difference is 6 and 6 / 4 gives 1. The multiple-of-4 rule applies to the value, 0x4C008,
  // and not to the base.
  ASSERT_TRUE(apply(image, 0, 9, 0x4C008, 0x4C002).has_value());
  EXPECT_EQ(word_at(image, 0), 1u);
}

struct Rejected {
  std::uint32_t type;
  std::uint64_t value;
  std::size_t offset;
  // The text is held without the "link error: " prefix, which display() adds.
  std::string message;
};

// Test that each requirement fails with the quantity that failed it, and that
// a failing relocation leaves the image as it was.
TEST(ApplyRelocation, RejectsWithTheFailingQuantity) {
  // A misaligned value is mostly reported as it came, while a range failure reports the scaled
  // field: type 7 gives 0x40002 unchanged but turns 0x100000 into 0x40000, one past 18 bits. Type
  // 6 differs, reporting 0x4C002 as 0x2, its distance from the base. Type 1 names its value even
  // when the place is outside the image. Its row with the largest offset guards against a bounds
  // check by addition, where offset + 1 would wrap to 0.
  const Rejected cases[] = {
      {1, 256, 0, "unrepresentable relocation type 1 value 0x100"},
      {1, 5, 8, "unrepresentable relocation type 1 value 0x5"},
      {1, 5, std::numeric_limits<std::size_t>::max(),
       "unrepresentable relocation type 1 value 0x5"},
      {2, 0x10000, 0, "unrepresentable relocation type 2 value 0x10000"},
      {2, 1, 7, "relocation outside section"},
      {3, 0x100000, 0, "unrepresentable relocation type 3 value 0x100000"},
      {3, 1, 5, "relocation outside section"},
      {4, 0x100000000, 0, "unrepresentable relocation type 4 value 0x100000000"},
      {4, 1, 6, "relocation outside section"},
      {5, 1, 1, "relocation outside section"},
      {6, 0x4BFFC, 0, "unrepresentable relocation type 6 value 0x4bffc"},
      {6, 0x4C002, 0, "unrepresentable relocation type 6 value 0x2"},
      {6, kBase + 4 * 0x10000, 0, "unrepresentable relocation type 6 value 0x10000"},
      {7, 0x40002, 0, "unrepresentable relocation type 7 value 0x40002"},
      {7, 0x100000, 0, "unrepresentable relocation type 7 value 0x40000"},
      {8, 0x2, 0, "unrepresentable relocation type 8 value 0x2"},
      {8, 0x200000, 0, "unrepresentable relocation type 8 value 0x80000"},
      {8, 4, 5, "relocation outside section"},
      // Type 9 checks the multiple of 4 before the base.
      {9, 0x4BFFE, 0, "unrepresentable relocation type 9 value 0x4bffe"},
      {9, 0x4BFFC, 0, "unrepresentable relocation type 9 value 0x4bffc"},
      {9, kBase + 4 * 0x10000, 0, "unrepresentable relocation type 9 value 0x10000"},
      {14, 0x84, 0, "unrepresentable relocation type 14 value 0x84"},
      {14, 8 * 0x10000, 0, "unrepresentable relocation type 14 value 0x10000"},
      {15, 0x18, 0, "unrepresentable relocation type 15 value 0x18"},
      {15, 0x100010, 0, "unrepresentable relocation type 15 value 0x10001"},
      {16, 0x21, 0, "unrepresentable relocation type 16 value 0x21"},
      {16, 32 * 0x10000, 0, "unrepresentable relocation type 16 value 0x10000"},
      {16, 32, 7, "relocation outside section"},
      {17, 0x200000, 0, "unrepresentable relocation type 17 value 0x200000"},
      {10, 0, 0, "unknown tile relocation 10"},
      {11, 0, 0, "unknown tile relocation 11"},
      {12, 0, 0, "unknown tile relocation 12"},
      {13, 0, 0, "unknown tile relocation 13"},
      {18, 0, 0, "unknown tile relocation 18"},
      {255, 0, 1'000'000, "unknown tile relocation 255"},
  };
  for (const Rejected& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " value 0x" << std::hex << c.value);
    auto image = word_image(0x11223344);
    const auto before = image;
    const auto result = apply(image, c.offset, c.type, c.value, kBase);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ElfError::Kind::Link);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(result.error().display(), "link error: " + c.message);
    // Checks must come before the write, so a refused relocation may not leave a partly changed
    // field.
    EXPECT_EQ(image, before);
  }
}

TEST(RelocationWindow, ReadsAndWritesOnlyWholeWindowsInside) {
  std::vector<std::uint8_t> image = {1, 2, 3, 4, 5};
  // Offset 1 is the last readable one in five bytes, as 1 + 4 = 5; offset 2 would end at 6.
  EXPECT_EQ(read_u32(image, 1).value(), 0x05040302u);
  EXPECT_EQ(read_u32(image, 2).error().message(), "relocation outside section");
  // The largest offset plus 4 wraps to 3, which a bounds check done by plain addition would
  // accept.
  EXPECT_EQ(read_u32(image, std::numeric_limits<std::size_t>::max()).error().message(),
            "relocation outside section");

  const std::array<std::uint8_t, 2> two = {9, 9};
  EXPECT_EQ(write(image, 4, two).error().message(), "relocation outside section");
  // Here offset + 2 wraps to exactly 0, the write's counterpart of the wrapped read above.
  EXPECT_EQ(write(image, std::numeric_limits<std::size_t>::max() - 1, two).error().message(),
            "relocation outside section");
  // The write at offset 4 had room for one of its two bytes, yet even that one must stay
  // unwritten.
  EXPECT_EQ(image, (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
  ASSERT_TRUE(write(image, 3, two).has_value());
  EXPECT_EQ(image, (std::vector<std::uint8_t>{1, 2, 3, 9, 9}));
  // An empty write exactly at the end is inside, because 5 + 0 does not pass the size.
  EXPECT_TRUE(write(image, 5, std::span<const std::uint8_t>()).has_value());
}

}  // namespace
}  // namespace ipu_elf
