// The one escaper, each variant over the same characters: the ones every
// format must escape, the ones only some take as they are, and the bytes
// that are not text.

#include "support/escape.hpp"

#include <gtest/gtest.h>

namespace {

using support::Escaping;

// Quotes, a backslash, a line feed, a tab, a control, DEL, markup, U+00E9,
// a byte that begins no UTF-8 sequence, and U+FFFE.
constexpr std::string_view sample = "a\"b\\c\nd\te\x01"
                                    "f\x7fg&<>'h\xc3\xa9i\xffj\xef\xbf\xbe";

TEST(Escaped, EachVariantWritesWhatItsFormatCannotHoldItsOwnWay) {
  struct Case {
    Escaping how;
    std::string_view expected;
  };
  const Case cases[] = {
      {Escaping::quotes, "a\\\"b\\\\c\nd\te\x01"
                         "f\x7fg&<>'h\xc3\xa9i\xffj\xef\xbf\xbe"},
      {Escaping::quotes_and_lines, "a\\\"b\\\\c\\nd\te\x01"
                                   "f\x7fg&<>'h\xc3\xa9i\xef\xbf\xbdj\xef\xbf\xbe"},
      {Escaping::quotes_and_bytes,
       "a\\\"b\\\\c\\x0ad\\x09e\\x01f\\x7fg&<>'h\\xc3\\xa9i\\xffj\\xef\\xbf\\xbe"},
      {Escaping::xml, "a&quot;b\\c\nd\te\xef\xbf\xbd"
                      "f\x7fg&amp;&lt;&gt;&apos;h\xc3\xa9i\xef\xbf\xbdj"
                      "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.how));
    EXPECT_EQ(support::escaped(sample, c.how), c.expected);
    EXPECT_EQ(support::quoted(sample, c.how), "\"" + std::string(c.expected) + "\"");
  }
}

// A sequence cut short at the end is not read past the text, and U+FFFF is
// refused where U+FFFE is.
TEST(Escaped, TextThatEndsInsideASequenceIsReplacedByteByByte) {
  EXPECT_EQ(support::escaped("x\xe2\x82", Escaping::quotes_and_lines), "x\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(support::escaped("\xef\xbf\xbf\xef\xbf\xbd", Escaping::xml),
            "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(support::escaped("", Escaping::xml), "");
}

}  // namespace
