// Tests that the .gp container keeps its grammar: what is written reads back
// unchanged, and every malformed file is refused with its reason.

#include <gtest/gtest.h>

#include <string>

#include "ipu_sdk/container.hpp"

namespace ipu_sdk {
namespace {

// Takes the length of the view, so bytes such as newlines and zeros pass through unchanged.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The payloads contain what the framing itself uses: newlines, digits, and nothing at all. They
// survive only if the reader goes by the stated lengths and does not search for a separator.
TEST(Container, RoundTrips) {
  for (const Container& original : {
           Container{"ipu21", "{\"a\": 1}\n", {0x7F, 'E', 'L', 'F', '\n', 0, 0xFF, '\n'}},
           Container{"ipu21", "", {}},
           Container{"x", std::string(1000, '\n'), std::vector<std::uint8_t>(70000, '9')},
       }) {
    const auto bytes = write_container(original);
    const auto back = read_container(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, original);
  }
  // Pins the exact bytes. The round trip alone would still pass if writer and reader changed in
  // the same way.
  EXPECT_EQ(write_container({"ipu21", "{}", {'O'}}),
            bytes_of("POPC-GP 1\ntarget 5\nipu21\nmetadata 2\n{}\nobject 1\nO\n"));
}

TEST(Container, RefusesMalformedFiles) {
  struct Case {
    std::string text;
    const char* message;
  };
  // Offsets count from 0. The header takes 10 bytes, "target 5" with its newline ends at 19, and
  // the name with its newline at 25, where "metadata" must start. Lengths have one spelling, so 05
  // is refused. The 0x7F literal is split because E would otherwise be read as another hex digit.
  const Case cases[] = {
      {"", "malformed popc container: not a popc container (no \"POPC-GP 1\" header)"},
      {"\x7F"
       "ELF",
       "malformed popc container: not a popc container (no \"POPC-GP 1\" header)"},
      {"POPC-GP 1\n", "malformed popc container: expected \"target\" at byte 10"},
      {"POPC-GP 1\ntarget 5\nipu21\nobject 0\n\n",
       "malformed popc container: expected \"metadata\" at byte 25"},
      {"POPC-GP 1\ntarget\nipu21\n", "malformed popc container: expected \" \" at byte 16"},
      {"POPC-GP 1\ntarget x\n", "malformed popc container: bad length of target at byte 17"},
      {"POPC-GP 1\ntarget 05\nipu21\n",
       "malformed popc container: bad length of target at byte 17"},
      {"POPC-GP 1\ntarget 7\nipu21\n",
       "malformed popc container: target of 7 bytes exceeds the 6 bytes left"},
      {"POPC-GP 1\ntarget 99999999999999999999999999\n",
       "malformed popc container: length of target exceeds the file"},
      {"POPC-GP 1\ntarget 5\nipu21", "malformed popc container: expected \"\\n\" at byte 24"},
      {"POPC-GP 1\ntarget 5\nipu21\nmetadata 0\n\nobject 0\n\nX",
       "malformed popc container: unexpected bytes after the object at byte 47"},
  };
  for (const Case& c : cases) {
    const auto result = read_container(bytes_of(c.text));
    // Fatal, since error() is read next.
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().kind(), SdkError::Kind::Container);
    EXPECT_EQ(result.error().display(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace ipu_sdk
