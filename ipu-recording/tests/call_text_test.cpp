// The texts of the calls against their inverses: what the recorder writes
// is what the reader and the replay take apart again.

#include <signal.h>

#include <array>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "ipu_recording/call_text.hpp"
#include "ipu_recording/format.hpp"
#include "ipu_recording/header.hpp"

namespace {

namespace rc = ipu_recording;

// Checks the text form of calls piece by piece, with no recorder, file or device involved. The
// tests pair values that must survive the trip to text and back with near misses that the readers
// must answer with an empty optional. Expected texts are spelled out as literals, so a format
// change shows here even when writer and reader change together.
TEST(CallText, QuotedTextRoundTripsEveryByte) {
  // The length 15 takes in the literal's own terminating zero: 14 characters and one NUL, so a
  // zero byte is tested too.
  for (const std::string& text : {std::string("/dev/ipu0"), std::string("a \"b\" \\c -> d"),
                                  std::string("tab\there\nnew\x01\xff", 15), std::string()}) {
    const std::string q = rc::quoted(text);
    // A recording is split at newlines, so a raw one inside a quoted path would cut its call in
    // two.
    EXPECT_EQ(q.find('\n'), std::string::npos);
    EXPECT_EQ(rc::unquote(q), text) << q;
  }
  // The last three are an escape with one hex digit, an unknown escape, and a closing quote that
  // the backslash before it has used up.
  for (const char* bad : {"", "\"", "noquotes", "\"a\"b\"", "\"\\x4\"", "\"\\q\"", "\"\\\""}) {
    EXPECT_FALSE(rc::unquote(bad).has_value()) << bad;
  }
}

TEST(CallText, SignalSetsReadBackAsWritten) {
  sigset_t set;
  sigemptyset(&set);
  EXPECT_EQ(rc::signal_set_text(&set), "empty");
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  EXPECT_EQ(rc::signal_set_text(&set), "2,15");
  sigfillset(&set);
  EXPECT_EQ(rc::signal_set_text(&set), "all");
  EXPECT_EQ(rc::signal_set_text(nullptr), "null");
  // 64 is the highest signal number on Linux, so it pairs with the 65 refused below.
  for (const char* text : {"all", "empty", "2,15", "64"}) {
    const auto parsed = rc::parse_signal_set(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(rc::signal_set_text(&*parsed), text);
  }
  for (const char* bad : {"", "0", "65", "2,", ",2", "x", "null"}) {
    EXPECT_FALSE(rc::parse_signal_set(bad).has_value()) << bad;
  }
}

TEST(CallText, EveryCallKindReadsBackFromItsWord) {
  // The loop needs the kinds to run from 0 to Sleep without gaps; a kind added after Sleep would
  // not be reached.
  for (int k = 0; k <= static_cast<int>(rc::CallKind::Sleep); ++k) {
    const auto kind = static_cast<rc::CallKind>(k);
    EXPECT_EQ(rc::call_kind(rc::call_word(kind)), kind) << rc::call_word(kind);
  }
  EXPECT_FALSE(rc::call_kind("command").has_value());
  EXPECT_FALSE(rc::call_kind("").has_value());
}

TEST(CallText, WhatTheReplayTakesApartIsWhatTheRecorderWrote) {
  EXPECT_EQ(rc::open_request("/dev/ipu0", 0x80002), "open \"/dev/ipu0\" 0x80002");
  // A negative number is written as a sign and its magnitude, not as 0xffffffff.
  EXPECT_EQ(rc::open_request(nullptr, -1), "open null -0x1");
  EXPECT_EQ(rc::opened_path(rc::open_request("/dev/ipu 2\"", 2)), "/dev/ipu 2\"");
  for (const char* bad :
       {"open", "open 0x2", "close 3", "opened \"/dev/ipu0\" 0x2", "open null 0x2"}) {
    EXPECT_FALSE(rc::opened_path(bad).has_value()) << bad;
  }

  const std::uint32_t words[5] = {0x40780001, 0, 0xFFFFFFFF, 7, 0x10};
  const std::string message = rc::message_text(words);
  EXPECT_EQ(message, "0x40780001:0x0:0xffffffff:0x7:0x10");
  const std::array<std::uint32_t, 5> expected{0x40780001, 0, 0xFFFFFFFF, 7, 0x10};
  EXPECT_EQ(rc::received_message("received=" + message), expected);
  // A message has exactly five words, each with its 0x, under the key received.
  for (const char* bad : {"received=0x1:0x2:0x3:0x4", "received=0x1:0x2:0x3:0x4:0x5:0x6",
                          "received=null", "u32=0x1", "received=1:2:3:4:5"}) {
    EXPECT_FALSE(rc::received_message(bad).has_value()) << bad;
  }
  EXPECT_EQ(rc::u32_record("u32=0x2a"), 0x2Au);
  EXPECT_FALSE(rc::u32_record("u32=42").has_value());
  EXPECT_FALSE(rc::u32_record("received=0x2a").has_value());

  const rc::InputDigest digest{std::string(64, 'a'), 252};
  EXPECT_EQ(rc::digest_text(digest), "sha256=" + std::string(64, 'a') + " size=252");
  EXPECT_EQ(rc::parse_digest(rc::digest_text(digest)), digest);
  EXPECT_EQ(rc::config_line(digest), "config " + rc::digest_text(digest));
  for (const std::string& bad :
       {"sha256=" + std::string(63, 'a') + " size=1", "sha256=" + std::string(64, 'A') + " size=1",
        "sha256=" + std::string(64, 'a') + " size=", "sha256=" + std::string(64, 'a'),
        std::string("size=1")}) {
    EXPECT_FALSE(rc::parse_digest(bad).has_value()) << bad;
  }
}

TEST(CallText, NumbersAreWrittenAsTheFormatHasThem) {
  rc::LineText line("x");
  line.hex(0).hex(0x302C).signed_hex(-1).signed_hex(0x10).decimal(-5).keyed_hex(rc::key::u32, 1);
  EXPECT_EQ(line.text(), "x 0x0 0x302c -0x1 0x10 -5 u32=0x1");
  // The recorder passes errno after every call, also a successful one, so a stale 5 must be
  // dropped when the result is 0.
  EXPECT_EQ(rc::status_result(0, 5), "0");
  EXPECT_EQ(rc::status_result(-1, 2), "-1 errno=2");
  EXPECT_EQ(rc::failed_mapping_result(12), "failed errno=12");
  EXPECT_EQ(rc::end_line(143), "end status=143");
  EXPECT_EQ(rc::format_line(), "breakcheck-recording 3");
}

}  // namespace
