// Reading recordings back: the grammar of ipu_recording/parse.hpp against
// what the recording Platform writes, the clock of a folded poll, and the
// malformed lines a replay refuses before it runs anything.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ipu_recording/parse.hpp"
#include "support/file.hpp"

namespace {

namespace fs = std::filesystem;
using ipu_recording::CallKind;
using ipu_recording::parse_recording;

// Feeds recordings to parse_recording and checks both outcomes: the calls with their rounds, clock
// values and results, or an error whose text names the line at fault. One recording is read from
// disk, under IPU_BUILD_DIR or else under build in the working directory, and must exist before
// the test runs; the other texts are put together in the tests. The expected messages spell out
// the bounds as numbers, so changing a bound in the header means changing them here as well.
fs::path recordings_dir() {
  const char* dir = std::getenv("IPU_BUILD_DIR");
  return fs::path(dir != nullptr ? dir : "build") / "recordings";
}

// A file that cannot be read gives an empty string, which the caller asserts against, so a missing
// recording fails there instead of in the parser.
std::string text_of(const fs::path& path) {
  const auto bytes = support::read_file(path, support::input_limit);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(RecordingFormat, AGoodRunOfTheCardReadsBackCallByCall) {
  const std::string text = text_of(recordings_dir() / "good.rec");
  ASSERT_FALSE(text.empty());
  const auto recording = parse_recording(text);
  ASSERT_TRUE(recording.has_value()) << recording.error().display();
  EXPECT_EQ(recording->version, 3);
  EXPECT_TRUE(recording->command.starts_with("breakcheck ")) << recording->command;
  ASSERT_TRUE(recording->config.has_value());
  EXPECT_EQ(recording->config->sha256.size(), 64u);
  ASSERT_TRUE(recording->bootloader.has_value());
  EXPECT_EQ(recording->device, "/dev/ipu0");
  EXPECT_EQ(recording->end_status, 0);
  ASSERT_FALSE(recording->calls.empty());
  // The run's first calls and its last, the stage clock's readings aside.
  std::vector<const ipu_recording::RecordedCall*> calls;
  for (const auto& call : recording->calls) {
    EXPECT_TRUE(call.complete);
    // Clock readings are left out so that the fixed positions checked below do not depend on how
    // often the run read its clock. The pointers refer into recording->calls, which must not
    // change while they are in use.
    if (call.kind != CallKind::Now) calls.push_back(&call);
  }
  // Also guards the indexing below, which would be undefined on a shorter list.
  ASSERT_GT(calls.size(), 100u);
  EXPECT_EQ(calls[0]->request, "signal-mask block all");
  EXPECT_EQ(calls[1]->kind, CallKind::Open);
  // For an open, the status is the descriptor it returned. The same 1000 comes back in the lock
  // and close requests, which ties the three calls to one device.
  EXPECT_EQ(calls[1]->status, 1000);
  EXPECT_EQ(calls[2]->request, "lock-exclusive 1000");
  EXPECT_EQ(calls.back()->request, "close 1000");
}

TEST(RecordingFormat, AFoldedPollGivesEveryRoundItsClockValue) {
  // The three lines cover the three shapes of a fold: a spaced clock list followed by a sleep-free
  // round, a plain list with a sleep, and no clock call at all. They also show that version 2 is
  // still read.
  const auto recording = parse_recording("breakcheck-recording 2\n"
                                         "read 0x30000 -> 0x1 x5 | now -> 100..400,1000\n"
                                         "read 0x302c -> 0x1 x2 | now -> 7,9 | sleep 100000\n"
                                         "read 0x2068 -> 0x100 x3\n");
  ASSERT_TRUE(recording.has_value()) << recording.error().display();
  ASSERT_EQ(recording->calls.size(), 3u);
  const auto& poll = recording->calls[0];
  // The request ends before the arrow; the result and the round count are taken off into fields of
  // their own.
  EXPECT_EQ(poll.request, "read 0x30000");
  EXPECT_EQ(poll.value, 1u);
  EXPECT_EQ(poll.rounds, 5u);
  // Rounds 0..3 spread evenly from 100 to 400; the last one exact.
  const std::int64_t expected[] = {100, 200, 300, 400, 1000};
  // The value before the comma belongs to the last-but-one round, here round 3, so the step is
  // (400 - 100) / 3 = 100 and round 2 reads 100 + 2 * 100 = 300. The 1000 stands outside that
  // spacing.
  for (std::uint64_t round = 0; round < 5; ++round) {
    EXPECT_EQ(poll.round_time(round).count(), expected[round]) << round;
  }
  const auto& wait = recording->calls[1];
  // The clock calls keep their order within the round, which a replay needs to answer them as they
  // were made.
  ASSERT_EQ(wait.clock.size(), 2u);
  EXPECT_TRUE(wait.clock[0].is_now);
  EXPECT_EQ(wait.clock[1].request, "sleep 100000");
  EXPECT_EQ(wait.round_time(1).count(), 9);
  EXPECT_EQ(recording->calls[2].rounds, 3u);
  EXPECT_TRUE(recording->calls[2].clock.empty());
}

TEST(RecordingFormat, TheLastCallOfACrashedRunHasNoResult) {
  // The file of a crashed run: its last line cut, then the zeros of the
  // rest of its last allocated mebibyte.
  const std::string text =
      "breakcheck-recording 2\n"
      "open \"/dev/ipu0\" 0x80002 -> 3\n"
      "ioctl 3 0xc008ed1f mailbox sent=0x4078020e:0x0:0x0:0x0:0x0 received=0x0:0x0:0x0:0x0:0x0" +
      std::string(4096, '\0');
  // The recorder writes a request before it makes the call, so a crash inside the ioctl leaves a
  // line without an arrow. The zeros after it must be taken for the end of the text, not for part
  // of the request.
  const auto recording = parse_recording(text);
  ASSERT_TRUE(recording.has_value()) << recording.error().display();
  ASSERT_EQ(recording->calls.size(), 2u);
  EXPECT_FALSE(recording->calls[1].complete);
  // An absent status tells a run that never wrote its end line from one that ended with 0.
  EXPECT_FALSE(recording->end_status.has_value());
}

TEST(RecordingFormat, MalformedRecordingsNameTheirLine) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Lines count from 1 with the format line as the first. Some cases look nearly right: a sleep
  // that ran its whole time has no result, so "-> 0" is refused; three rounds need three clock
  // values or the spaced form, so "1,2" is too few; and a call without a result is accepted only
  // as the last one, so the error falls on the line after it.
  const Case cases[] = {
      {"", "recording line 1: the recording is empty"},
      {"trace 1\n",
       "recording line 1: not a recording: it does not begin with 'breakcheck-recording'"},
      {"breakcheck-recording 1\n",
       "recording line 1: format version 1 is not one this replay reads (2 to 3)"},
      {"breakcheck-recording 4\n",
       "recording line 1: format version 4 is not one this replay reads (2 to 3)"},
      {"breakcheck-recording 3\nsleep 100000 -> zero\n",
       "recording line 2: 'zero' is not the signal that ended a sleep"},
      {"breakcheck-recording 3\nsleep 100000 -> 0\n",
       "recording line 2: '0' is not the signal that ended a sleep"},
      {"breakcheck-recording 2\nopen \"/dev/ipu0\" 0x80002 -> 3\nfrobnicate 1\n",
       "recording line 3: 'frobnicate' is not a platform call"},
      {"breakcheck-recording 2\nread 0x302c -> zero\n",
       "recording line 2: 'zero' is not a register value"},
      {"breakcheck-recording 2\nread 0x302c -> 0x1 x3 | now -> 1,2\n",
       "recording line 2: 2 times for 3 rounds"},
      {"breakcheck-recording 2\nread 0x302c -> 0x1 x3 | yawn\n",
       "recording line 2: 'yawn' is not a clock call of a poll round"},
      {"breakcheck-recording 2\nclose 3 -> -1\n", "recording line 2: result -1 lacks its errno"},
      {"breakcheck-recording 2\nwrite 0x302c 0x1 -> 0\n",
       "recording line 2: this call has no result"},
      {"breakcheck-recording 2\nopen \"/dev/ipu0\" 0x80002\nclose 3 -> 0\n",
       "recording line 3: a call after one the recorded process never returned from"},
      {"breakcheck-recording 2\nend status=0\nclose 3 -> 0\n",
       "recording line 3: a line after the end of the run"},
      {"breakcheck-recording 2\nconfig sha256=abc size=1\n",
       "recording line 2: an input is described as 'sha256=HEX size=BYTES'"},
  };
  for (const Case& c : cases) {
    const auto recording = parse_recording(c.text);
    // Stops at the first text that is wrongly accepted, since error() may be called only when
    // there is no value.
    ASSERT_FALSE(recording.has_value()) << c.text;
    EXPECT_EQ(recording.error().display(), c.message) << c.text;
  }
}

// What a recording can make a replay do is bounded: a huge fold, a huge
// line and more rounds than a replay runs are refused while the file is
// read, before the command runs at all.
TEST(RecordingFormat, HostileRecordingsAreRefusedWhileTheyAreRead) {
  const std::string header = "breakcheck-recording 3\n";
  // The digits are all valid hex, and the expected message speaks of the length, so the length has
  // to be judged before the value is parsed.
  const std::string long_line = "read 0x302c -> 0x" + std::string(10 * 1024 * 1024, '1');
  // A fold just inside the per-fold bound, repeated past the whole bound.
  std::string many_folds = header;
  const std::string fold = fmt::format("read 0x302c -> 0x1 x{}\n", ipu_recording::max_fold_rounds);
  const std::uint64_t folds = ipu_recording::max_replay_rounds / ipu_recording::max_fold_rounds + 1;
  for (std::uint64_t i = 0; i < folds; ++i) many_folds += fold;
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // 2^64 - 1 still fits an unsigned 64-bit count, so the first case is refused by the fold bound
  // and not as an unreadable number.
  const std::vector<Case> cases{
      {"a fold of 2^64 - 1 rounds", header + "read 0x302c -> 0x1 x18446744073709551615\n",
       "recording line 2: a fold of 18446744073709551615 rounds is more than the 16777216 a "
       "poll may have"},
      {"a fold one round too many",
       header + fmt::format("read 0x302c -> 0x1 x{}\n", ipu_recording::max_fold_rounds + 1),
       "recording line 2: a fold of 16777217 rounds is more than the 16777216 a poll may have"},
      {"a 10 MB line", header + long_line + "\n",
       fmt::format("recording line 2: the line is {} bytes long, more than the 65536 a line may "
                   "have",
                   long_line.size())},
      {"a 10 MB first line", long_line,
       fmt::format("recording line 1: the line is {} bytes long, more than the 65536 a line may "
                   "have",
                   long_line.size())},
      {"more rounds than a replay runs", many_folds,
       fmt::format("recording line {}: the recording's calls and poll rounds pass the 67108864 "
                   "a replay runs",
                   folds + 1)},
  };
  for (const Case& c : cases) {
    const auto recording = parse_recording(c.text);
    ASSERT_FALSE(recording.has_value()) << c.name;
    EXPECT_EQ(recording.error().display(), c.message) << c.name;
  }
  // Just inside every bound is a recording.
  const std::string longest =
      "read 0x302c -> 0x" + std::string(ipu_recording::max_line_bytes - 17, '0');
  // "read 0x302c -> 0x" is 17 characters, so the line is exactly as long as allowed, and its zeros
  // keep the value at 0 however many there are. The fold after it has exactly the most rounds a
  // poll may have.
  EXPECT_TRUE(parse_recording(header + longest + "\n" + fold).has_value());
}

// A diagnostic shows at most a few hundred characters of any line, and no
// byte that a terminal would act on.
TEST(RecordingFormat, DiagnosticsShowTheStartOfALongLineAndCountTheRest) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // The 200 limits the characters shown, while the rest is counted in bytes of the input. In the
  // last case the escape byte would take four characters after 198, making 202, so it is left out
  // whole and counted as one byte instead of being cut in the middle.
  const std::vector<Case> cases{
      {"write 0x3044 0x800", "write 0x3044 0x800"},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a') + "… (1 more bytes)"},
      {std::string(10'000'000, 'b'), std::string(200, 'b') + "… (9999800 more bytes)"},
      {"open \"\x1b[2J\xff\"", "open \"\\x1b[2J\\xff\""},
      {std::string(198, 'c') + "\x1b", std::string(198, 'c') + "… (1 more bytes)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ipu_recording::shown_line(c.text), c.shown) << c.text.substr(0, 40);
  }
  // 60,000 characters stay under the line bound of 65536, so it is the register value that is
  // refused. The count of 59800 is for the quoted value alone, not for the line.
  const auto refused =
      parse_recording("breakcheck-recording 3\nread 0x302c -> " + std::string(60'000, 'z') + "\n");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "recording line 2: '" + std::string(200, 'z') +
                                           "… (59800 more bytes)' is not a register value");
}

TEST(RecordingFormat, AMissingFileIsAnIoErrorNamingIt) {
  const auto recording = ipu_recording::read_recording("/nonexistent/run.rec");
  ASSERT_FALSE(recording.has_value());
  EXPECT_EQ(recording.error().display(), "read recording /nonexistent/run.rec");
  // The message says only what was attempted; the reason from the system is kept as the source.
  ASSERT_NE(recording.error().source(), nullptr);
}

}  // namespace
