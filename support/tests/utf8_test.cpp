// The strict UTF-8 every reader of text holds to: the sequences at the edges
// of each range, and the forms a lax decoder would take.

#include "support/utf8.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, SequencesAtTheEdgesAreTakenAndEverythingElseRefused) {
  struct Case {
    std::string_view bytes;
    std::size_t length;  // of the sequence at 0; 0: refused
  };
  const Case cases[] = {
      {"a", 1},
      {"\x7f", 1},
      {"\xc2\x80", 2},              // U+0080
      {"\xdf\xbf", 2},              // U+07FF
      {"\xe0\xa0\x80", 3},          // U+0800
      {"\xed\x9f\xbf", 3},          // U+D7FF
      {"\xee\x80\x80", 3},          // U+E000
      {"\xef\xbf\xbf", 3},          // U+FFFF
      {"\xf0\x90\x80\x80", 4},      // U+10000
      {"\xf4\x8f\xbf\xbf", 4},      // U+10FFFF
      {"\x80", 0},                  // a continuation byte alone
      {"\xc0\x80", 0},              // overlong NUL
      {"\xc1\xbf", 0},              // overlong
      {"\xe0\x9f\xbf", 0},          // overlong three-byte form
      {"\xed\xa0\x80", 0},          // a surrogate
      {"\xf0\x8f\xbf\xbf", 0},      // overlong four-byte form
      {"\xf4\x90\x80\x80", 0},      // past U+10FFFF
      {"\xf5\x80\x80\x80", 0},      // no such lead byte
      {"\xe2\x82", 0},              // cut short
      {"\xe2\x28\xa1", 0},          // not a continuation
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(support::utf8_sequence(c.bytes, 0), c.length);
    EXPECT_EQ(support::is_valid_utf8(c.bytes), c.length == c.bytes.size());
  }
  EXPECT_TRUE(support::is_valid_utf8(""));
  EXPECT_TRUE(support::is_valid_utf8("tile \xe2\x80\x94 caf\xc3\xa9"));
  EXPECT_FALSE(support::is_valid_utf8("caf\xc3"));
}

}  // namespace
