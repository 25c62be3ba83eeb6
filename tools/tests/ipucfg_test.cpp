// The configuration image's text form and binary form.

#include <gtest/gtest.h>

#include "ipucfg/config_image.hpp"

namespace ipucfg {
namespace {

// The lines also cover a tab between fields, leading blanks, a capital 0X, a CRLF ending and a
// last line without a newline. 8196 is 0x2004, so it passes the alignment check, and 0x7fffc is
// the highest offset accepted.
TEST(IpucfgText, ReadsPairsCommentsAndBothRadixes) {
  const auto records = parse_text("# captured on a C600\n"
                                  "\n"
                                  "0x2000 0xffffffff   # CCSR\n"
                                  "  8196\t17 // decimal\n"
                                  "0X302c 0x1\r\n"
                                  "0x7fffc 0");
  ASSERT_TRUE(records) << records.error().display();
  const std::vector<Record> expected{{0x2000, 0xFFFFFFFF}, {8196, 17}, {0x302C, 1}, {0x7FFFC, 0}};
  EXPECT_EQ(*records, expected);
}

TEST(IpucfgText, ErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Each text has one fault. The case with two blank lines in front shows that they are counted.
  // 0x100000000 overflows 32 bits and the 23-digit number even 64, yet both must give the same
  // message; "-4" is no number at all because signs are not accepted.
  const Case cases[] = {
      {"0x2000\n", "line 1: expected \"offset value\", found 1 field"},
      {"\n\n0x2000 1 2\n", "line 3: expected \"offset value\", found more than 2 fields"},
      {"0x2000 zz\n", "line 1: value 'zz' is not a number"},
      {"0x 1\n", "line 1: offset '0x' is not a number"},
      {"-4 1\n", "line 1: offset '-4' is not a number"},
      {"0x2000 0x100000000\n", "line 1: value '0x100000000' does not fit in 32 bits"},
      {"0x2000 99999999999999999999999\n",
       "line 1: value '99999999999999999999999' does not fit in 32 bits"},
      {"# ok\n0x2002 1\n", "line 2: offset 0x2002 is not a multiple of 4"},
      {"0x80000 1\n",
       "line 1: offset 0x80000 lies beyond the configuration space (last word 0x7fffc)"},
  };
  for (const Case& c : cases) {
    const auto records = parse_text(c.text);
    ASSERT_FALSE(records) << c.text;
    EXPECT_EQ(records.error().display(), c.message);
  }
}

TEST(IpucfgImage, EncodesTheLayoutTheReplayReads) {
  // The offsets are out of order on purpose: records are register writes, and their order has to
  // survive encoding.
  const std::vector<Record> records{{0x302C, 1}, {0x2000, 0x402}};
  const auto image = encode(records);
  ASSERT_TRUE(image);
  // After the 8 magic bytes come the count 2 and then offset and value of each record, lowest byte
  // first: 0x302C is 2C 30 00 00 and 0x402 is 02 04 00 00.
  const std::vector<std::uint8_t> expected{'I', 'P',  'U',  'C',  'F',  'G',  '1', 0, 2, 0,
                                           0,   0,    0x2C, 0x30, 0,    0,    1,   0, 0, 0,
                                           0,   0x20, 0,    0,    0x02, 0x04, 0,   0};
  EXPECT_EQ(*image, expected);
  const auto decoded = decode(*image);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, records);
  // Takes the decoded records through the text form as well, so both pairs of functions are shown
  // to be inverses on the same data.
  const auto reread = parse_text(format_text(*decoded));
  ASSERT_TRUE(reread);
  EXPECT_EQ(*reread, records);
}

TEST(IpucfgImage, DecodeNamesWhatIsWrong) {
  // A valid image of 12 + 8 = 20 bytes; the cases below are an empty one and variants of this one
  // with a single change.
  std::vector<std::uint8_t> image = *encode(std::vector<Record>{{0x2000, 1}});
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  std::vector<std::uint8_t> bad_magic = image;
  // Byte 7 is the zero that ends the magic, so this fails only if that byte is compared too.
  bad_magic[7] = '1';
  std::vector<std::uint8_t> longer = image;
  longer.push_back(0);
  // Built by range rather than pop_back: g++ 12 warns (-Warray-bounds) on
  // pop_back of a vector it cannot prove non-empty.
  const std::vector<std::uint8_t> shorter(image.begin(), image.end() - 1);
  std::vector<std::uint8_t> huge_count = image;
  // Byte 11 is the top byte of the count, which turns 1 into 0xFF000001 = 4278190081. Times 8 plus
  // 12 that is 34225520660, a number that appears in the message only if the size is computed in
  // 64 bits.
  huge_count[11] = 0xFF;
  const Case cases[] = {
      {{}, "0 bytes is shorter than the 12-byte header"},
      {std::vector<std::uint8_t>(image.begin(), image.begin() + 11),
       "11 bytes is shorter than the 12-byte header"},
      {bad_magic, "the image does not start with \"IPUCFG1\" and a zero byte"},
      {longer, "count 1 needs 20 bytes, the image has 21 (1 trailing)"},
      {shorter, "count 1 needs 20 bytes, the image has 19"},
      {huge_count, "count 4278190081 needs 34225520660 bytes, the image has 20"},
  };
  for (const Case& c : cases) {
    const auto records = decode(c.bytes);
    ASSERT_FALSE(records) << c.message;
    EXPECT_EQ(records.error().display(), c.message);
  }
}

}  // namespace
}  // namespace ipucfg
