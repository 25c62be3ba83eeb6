// The readers of a result made by hand, so that every value they present is
// known: the JSON document's times, counts and stages, the timeline's tracks,
// the metrics file (and what it keeps of the file before it), and the card
// identity the system gives a device file.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "breakcheck/readers.hpp"
#include "devices.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using breakcheck::CardResult;
using breakcheck::RunResult;
using breakcheck::Stage;
using breakcheck::TileSelection;
using breakcheck::TileState;
using nlohmann::json;
using support::LogicalTile;
using support::PhysicalTile;

// 2026-12-27T19:33:20.123Z; the run took 1.333 s.
constexpr std::chrono::seconds epoch_seconds{1798400000};

// Two cards under --tiles all: ipu0 passes, ipu1's physical tile 64 hangs.
RunResult sample() {
  // Each call builds a fresh result, so a test can change its copy freely. cards_expected, error,
  // output_errors and every_device are left as they are by default; tests that need them set them.
  RunResult r;
  r.version = "9.9.9";
  r.host = "node7";
  // Finished is 20.123 s + 1.333 s = 21.456 s past 19:33, which the JSON document shows as
  // end_time and the metrics as 1798400001.456.
  r.started = std::chrono::system_clock::time_point(epoch_seconds + 123ms);
  r.finished = r.started + 1333ms;
  r.tiles = TileSelection::All;
  r.devices = {"/dev/ipu0", "/dev/ipu1"};
  // build_start is an offset on the host's clock, while the stages below count from the build's
  // own zero. The timeline has to add the two.
  r.build_start = 250us;
  r.build_stages = {Stage{"runtime_cache_hit", 0ns, 4ms}, Stage{"sizing_link", 4ms, 1ms}};

  CardResult a;
  a.device = "/dev/ipu0";
  a.passed = true;
  a.report = TileState{PhysicalTile{0}, LogicalTile{0}, 3, 0x4c13c, 0x20, "TEXCPT_PBRK0"};
  a.tiles_checked = 1472;
  a.tiles_trapped = 1472;
  a.stages = {Stage{"open", 0ns, 2us}, Stage{"load", 2us, 5us}};
  // As with the build, the card's stages start at 0 on its own clock and host_start places them on
  // the host's. The cards start at 6 ms and 7 ms, so mixing up their tracks would show.
  a.host_start = 6ms;
  a.pci_address = "0000:3b:00.0";

  // This card sets neither passed nor pci_address, so it stands for both a failed card and one
  // without a known address.
  CardResult b;
  b.device = "/dev/ipu1";
  b.report = TileState{PhysicalTile{0}, LogicalTile{0}, 3, 0x4c13c, 0x20, "TEXCPT_PBRK0"};
  // Physical 64 is logical 2, two different numbers, so a reader that swaps them is caught. The
  // counts agree with the list: 1472 checked less 1 failing is 1471 trapped.
  b.failing_tiles = {TileState{PhysicalTile{64}, LogicalTile{2}, 1, 0x4c200, 0, "TEXCPT_NONE"}};
  b.tiles_checked = 1472;
  b.tiles_trapped = 1471;
  // The message is the innermost cause and context() wraps it. The outer text becomes "message" in
  // the JSON document and the reason in the metrics; the inner one appears under "causes".
  b.error = support::AnyError::message("tile=64 logical=2: memory-resident trap timed out")
                .context("1 of 1472 tiles did not trap with TEXCPT_PBRK0");
  b.stages = {Stage{"open", 0ns, 1us}, Stage{"trap_wait", 1us, 2s}};
  b.host_start = 7ms;

  r.cards = {a, b};
  return r;
}

TEST(JsonDocument, TimesCountsAndStagesAreTheResultsOwn) {
  RunResult result = sample();
  result.cards_expected = 3;
  const json doc = json::parse(breakcheck::json_document(result));
  EXPECT_EQ(doc["start_time"], "2026-12-27T19:33:20.123Z");
  EXPECT_EQ(doc["end_time"], "2026-12-27T19:33:21.456Z");
  EXPECT_EQ(doc["host"], "node7");
  EXPECT_EQ(doc["passed"], false);
  EXPECT_EQ(doc["cards_expected"], 3);
  EXPECT_EQ(doc["cards_found"], 2);
  // Seconds are compared as parsed numbers, not as text: 4 ms has to read back as exactly 0.004,
  // however many digits the document prints.
  EXPECT_EQ(doc["build"]["stages"],
            json::parse(R"([{"name": "runtime_cache_hit", "start_seconds": 0.0, "seconds": 0.004},
                            {"name": "sizing_link", "start_seconds": 0.004, "seconds": 0.001}])"));
  const json& passed = doc["cards"][0];
  EXPECT_EQ(passed["stages"],
            json::parse(R"([{"name": "open", "start_seconds": 0.0, "seconds": 0.000002},
                            {"name": "load", "start_seconds": 0.000002, "seconds": 0.000005}])"));
  EXPECT_EQ(passed["pci_address"], "0000:3b:00.0");
  EXPECT_EQ(passed["tiles_checked"], 1472);
  const json& failed = doc["cards"][1];
  // A card without an address is expected as null, not as an empty string.
  EXPECT_EQ(failed["pci_address"], nullptr);
  EXPECT_EQ(failed["tiles_checked"], 1472);
  EXPECT_EQ(failed["tiles_trapped"], 1471);
  // The pc is written in decimal: 0x4c200 is 311808.
  EXPECT_EQ(failed["failing_tiles"],
            json::parse(R"([{"tile": 64, "logical": 2, "context_state": 1, "pc": 311808,
                             "status": 0, "exception": "TEXCPT_NONE"}])"));
  // nlohmann reads the outer braces as an object, since each element is a pair led by a string,
  // and {"tile=64 ..."} as an array of one cause.
  EXPECT_EQ(failed["error"],
            json({{"message", "1 of 1472 tiles did not trap with TEXCPT_PBRK0"},
                  {"causes", {"tile=64 logical=2: memory-resident trap timed out"}}}));
  EXPECT_EQ(failed["stages"][1],
            json::parse(R"({"name": "trap_wait", "start_seconds": 0.000001, "seconds": 2.0})"));
  EXPECT_EQ(doc["output_errors"], json::array());
}

TEST(JsonDocument, PassedIsFalseForAMissingCardOrAFileNotWritten) {
  RunResult result = sample();
  // Replacing the failed card with a copy of the passing one gives a run that passes. Without that
  // baseline, the two false results below could come from ipu1's failure.
  result.cards[1] = result.cards[0];
  result.cards[1].device = "/dev/ipu1";
  EXPECT_EQ(json::parse(breakcheck::json_document(result))["passed"], true);

  RunResult missing = result;
  missing.cards_expected = 3;
  EXPECT_EQ(json::parse(breakcheck::json_document(missing))["passed"], false);

  // Copied from result, not from missing, so the unwritten file is the only thing that can turn
  // passed to false.
  RunResult unwritten = result;
  unwritten.output_errors.push_back(
      support::AnyError::message("No space left on device").context("write metrics /m.prom"));
  const json doc = json::parse(breakcheck::json_document(unwritten));
  EXPECT_EQ(doc["passed"], false);
  EXPECT_EQ(doc["output_errors"], json::parse(R"([{"message": "write metrics /m.prom",
                             "causes": ["No space left on device"]}])"));
}

TEST(Timeline, EachTrackStartsWhereItsBuildOrCardBeganOnTheHost) {
  const json doc = json::parse(breakcheck::timeline_document(sample()));
  std::vector<json> names;
  std::vector<json> stages;
  for (const json& event : doc["traceEvents"]) {
    // Metadata events carry the names. tid 0 is named twice, "breakcheck" and "build", so there
    // are four names for three tracks; the cards take tid 1 and 2 in their order in the result.
    if (event["ph"] == "M") {
      names.push_back(json{{"tid", event["tid"]}, {"name", event["args"]["name"]}});
    } else {
      // Complete events: a begin without its end would run to the trace's end.
      EXPECT_EQ(event["ph"], "X") << event;
      // Only the fields under test are copied. Worked times: sizing_link is 250 + 4000 = 4250,
      // load is 6000 + 2 = 6002, and trap_wait is 7000 + 1 = 7001 with 2 s written as 2000000.
      stages.push_back(json{{"tid", event["tid"]},
                            {"name", event["name"]},
                            {"cat", event["cat"]},
                            {"ts", event["ts"]},
                            {"dur", event["dur"]}});
    }
  }
  EXPECT_EQ(json(names), json::parse(R"([{"tid": 0, "name": "breakcheck"},
                                         {"tid": 0, "name": "build"},
                                         {"tid": 1, "name": "/dev/ipu0"},
                                         {"tid": 2, "name": "/dev/ipu1"}])"));
  // Times in microseconds: the track's start on the host plus the stage's
  // start on its own clock.
  EXPECT_EQ(json(stages), json::parse(R"([
      {"tid": 0, "name": "runtime_cache_hit", "cat": "build", "ts": 250.0, "dur": 4000.0},
      {"tid": 0, "name": "sizing_link", "cat": "build", "ts": 4250.0, "dur": 1000.0},
      {"tid": 1, "name": "open", "cat": "card", "ts": 6000.0, "dur": 2.0},
      {"tid": 1, "name": "load", "cat": "card", "ts": 6002.0, "dur": 5.0},
      {"tid": 2, "name": "open", "cat": "card", "ts": 7000.0, "dur": 1.0},
      {"tid": 2, "name": "trap_wait", "cat": "card", "ts": 7001.0, "dur": 2000000.0}])"));
}

// The samples of a metrics document (its lines that are not comments).
std::vector<std::string> samples(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    // On a last line without a newline, end is npos and the length is huge; substr cuts it at the
    // end of the text.
    const std::string line = text.substr(at, end - at);
    if (!line.empty() && line.front() != '#') lines.push_back(line);
    // Has to come before the step below: npos + 1 wraps to 0 and the loop would start over without
    // end.
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

// Every family's samples follow its own TYPE line, all together, as the
// exposition format requires.
void expect_families_whole(const std::string& text) {
  // typed holds the families seen so far and current the one whose samples may follow. A sample
  // before the first TYPE line is compared with an empty name and fails.
  std::vector<std::string> typed;
  std::string current;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (line.starts_with("# TYPE ")) {
      // "# TYPE " is 7 characters, so the name runs from there to the next space: in a line for
      // breakcheck_cards_found that space is at 29, giving 29 - 7 = 22 characters.
      current = line.substr(7, line.find(' ', 7) - 7);
      // A family that is resumed later would need a second TYPE line, which fails here; without
      // one, its samples fail the name check below.
      EXPECT_EQ(std::count(typed.begin(), typed.end(), current), 0) << current << " twice";
      typed.push_back(current);
    } else if (!line.empty() && line.front() != '#') {
      // A sample's name ends at "{" when it has labels and at the space before the value when it
      // has none.
      EXPECT_EQ(line.substr(0, line.find_first_of("{ ")), current) << line;
    }
  }
}

TEST(Metrics, EveryRunSaysWhetherItPassedWhyNotAndWhatItFound) {
  RunResult result = sample();
  result.cards_expected = 3;
  const std::string text = breakcheck::metrics_document(result);
  expect_families_whole(text);
  // The full list fixes the order as well as the values. ipu1 has no card_info line because its
  // address is unset, and ipu0 has no card_error_info because it passed.
  EXPECT_EQ(
      samples(text),
      (std::vector<std::string>{
          "breakcheck_run_success 0",
          "breakcheck_run_error_info{reason=\"/dev/ipu1: 1 of 1472 tiles did not trap with "
          "TEXCPT_PBRK0\"} 1",
          "breakcheck_cards_expected 3",
          "breakcheck_cards_found 2",
          "breakcheck_card_success{device=\"/dev/ipu0\"} 1",
          "breakcheck_card_success{device=\"/dev/ipu1\"} 0",
          "breakcheck_card_error_info{device=\"/dev/ipu1\",reason=\"1 of 1472 tiles did not trap "
          "with TEXCPT_PBRK0\"} 1",
          "breakcheck_card_info{device=\"/dev/ipu0\",pci_address=\"0000:3b:00.0\"} 1",
          // One runtime series whether the cache held it or not; the cache says which.
          "breakcheck_stage_duration_seconds{device=\"build\",stage=\"runtime\"} 0.004000000",
          "breakcheck_stage_duration_seconds{device=\"build\",stage=\"sizing_link\"} 0.001000000",
          "breakcheck_stage_duration_seconds{device=\"/dev/ipu0\",stage=\"open\"} 0.000002000",
          "breakcheck_stage_duration_seconds{device=\"/dev/ipu0\",stage=\"load\"} 0.000005000",
          "breakcheck_stage_duration_seconds{device=\"/dev/ipu1\",stage=\"open\"} 0.000001000",
          "breakcheck_stage_duration_seconds{device=\"/dev/ipu1\",stage=\"trap_wait\"} 2.000000000",
          "breakcheck_build_info{cache=\"hit\"} 1",
          "breakcheck_report_info{device=\"/dev/ipu0\",exception=\"TEXCPT_PBRK0\"} 1",
          "breakcheck_report_info{device=\"/dev/ipu1\",exception=\"TEXCPT_PBRK0\"} 1",
          "breakcheck_failing_tiles{device=\"/dev/ipu0\"} 0",
          "breakcheck_failing_tiles{device=\"/dev/ipu1\"} 1",
          "breakcheck_last_run_timestamp_seconds 1798400001.456",
      }));
}

TEST(Metrics, ARunThatFailedBeforeAnyCardStillSaysSo) {
  struct Case {
    const char* name;
    // Turns a fresh sample into the failure under test. The cases without an error make both cards
    // pass first, so that the reason can only come from the change that follows.
    std::function<void(RunResult&)> make;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"no device",
       [](RunResult& r) {
         // With no device selected, the check for each device further down has nothing to go over;
         // the "no SDK" case is the one that exercises it, with two devices.
         r.devices.clear();
         r.error = support::AnyError::message("no IPU device found: looked for /dev/ipuN");
       },
       "no IPU device found: looked for /dev/ipuN"},
      {"no SDK",
       [](RunResult& r) { r.error = support::AnyError::message("ELF processing failed"); },
       "ELF processing failed"},
      {"a recording not written",
       [](RunResult& r) {
         r.cards[1] = r.cards[0];
         r.cards[1].device = "/dev/ipu1";
         r.output_errors.push_back(support::AnyError::message("write recording /r"));
       },
       "write recording /r"},
      {"a card fewer",
       [](RunResult& r) {
         r.cards[1] = r.cards[0];
         r.cards[1].device = "/dev/ipu1";
         r.cards_expected = 3;
       },
       "2 of 3 expected cards found"},
  };
  for (const Case& c : cases) {
    RunResult result = sample();
    result.cards_expected.reset();
    c.make(result);
    // An error on the run means no card was reached, so the sample's cards are dropped. This has
    // to follow make, which sets the error.
    if (result.error) result.cards.clear();
    const std::vector<std::string> lines = samples(breakcheck::metrics_document(result));
    EXPECT_EQ(lines[0], "breakcheck_run_success 0") << c.name;
    EXPECT_EQ(lines[1], "breakcheck_run_error_info{reason=\"" + c.reason + "\"} 1") << c.name;
    if (result.error) {
      // Every selected card counts as failed, so that a card's alert fires too.
      for (const std::string& device : result.devices) {
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "breakcheck_card_success{device=\"" + device + "\"} 0"),
                  lines.end())
            << c.name;
      }
    }
  }
  // The opposite case: a passing run has no run_error_info line, and no cards_expected line either
  // as none was set, so cards_found moves up to second place.
  RunResult passed = sample();
  passed.cards[1] = passed.cards[0];
  passed.cards[1].device = "/dev/ipu1";
  const std::vector<std::string> lines = samples(breakcheck::metrics_document(passed));
  EXPECT_EQ(lines[0], "breakcheck_run_success 1");
  EXPECT_EQ(lines[1], "breakcheck_cards_found 2");
}

TEST(Metrics, LabelValuesAreEscapedValidUtf8) {
  RunResult result = sample();
  result.cards.resize(1);
  // The explicit length is the byte count: 8 for "/dev/ipu", then 1 for \xff, 3 for the quote,
  // backslash and newline, 2 for é and 3 for the overlong sequence, 17 in all. Change it together
  // with the literal.
  result.cards[0].device = std::string("/dev/ipu\xff\"\\\n\xc3\xa9\xe0\x80\x80", 17);
  result.cards[0].pci_address.reset();
  result.devices = {result.cards[0].device};
  const std::vector<std::string> lines = samples(breakcheck::metrics_document(result));
  // The invalid byte and the overlong sequence become U+FFFD, one for each
  // byte, as the JSON document replaces them; é stays.
  EXPECT_EQ(lines[2], "breakcheck_card_success{device=\"/dev/ipu\xef\xbf\xbd\\\"\\\\\\n\xc3\xa9"
                      "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"} 1");
}

TEST(Metrics, ARunOverNamedDevicesKeepsTheOtherDevicesSeries) {
  RunResult first = sample();
  first.devices = {"/dev/ipu0", "/dev/a\"b", "/dev/ipu1"};
  // A vector accepts a copy of its own element here. The cards become ipu0, a"b and ipu1, in the
  // order of the devices.
  first.cards.insert(first.cards.begin() + 1, first.cards[0]);
  // The quote is escaped in the file, so keeping this device's series means reading escaped labels
  // back and writing them out unchanged.
  first.cards[1].device = "/dev/a\"b";
  first.cards[1].pci_address.reset();
  // The previous file is the writer's own output, so this test covers the round trip through the
  // format. In it ipu1 still fails.
  const std::string previous = breakcheck::metrics_document(first);

  RunResult second = sample();
  second.devices = {"/dev/ipu1"};
  // The second run finds ipu1 passing, so whatever the previous file said of its failure has to
  // go.
  second.cards = {second.cards[0]};
  second.cards[0].device = "/dev/ipu1";
  second.cards[0].pci_address.reset();
  // No sizing_link this time: its old series has to disappear, not linger beside the new runtime
  // one.
  second.build_stages = {Stage{"runtime_compile", 0ns, 9ms}};
  second.tiles = TileSelection::First;
  const std::string text = breakcheck::metrics_document(second, previous);
  expect_families_whole(text);
  const std::vector<std::string> lines = samples(text);
  // Compares whole lines, value included, so a false result rules out only that series with that
  // value.
  const auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  // The other devices' results stand; this run's device and the build are this run's.
  EXPECT_TRUE(has("breakcheck_card_success{device=\"/dev/ipu0\"} 1"));
  EXPECT_TRUE(has("breakcheck_card_success{device=\"/dev/a\\\"b\"} 1"));
  EXPECT_TRUE(has("breakcheck_card_info{device=\"/dev/ipu0\",pci_address=\"0000:3b:00.0\"} 1"));
  EXPECT_TRUE(has("breakcheck_card_success{device=\"/dev/ipu1\"} 1"));
  // Counted by an earlier run with --tiles all, though this one checked only the first tile.
  EXPECT_TRUE(has("breakcheck_failing_tiles{device=\"/dev/ipu0\"} 0"));
  EXPECT_FALSE(has("breakcheck_failing_tiles{device=\"/dev/ipu1\"} 1"));
  EXPECT_FALSE(has("breakcheck_card_success{device=\"/dev/ipu1\"} 0"));
  EXPECT_FALSE(has("breakcheck_card_error_info{device=\"/dev/ipu1\",reason=\"1 of 1472 tiles "
                   "did not trap with TEXCPT_PBRK0\"} 1"));
  EXPECT_TRUE(has("breakcheck_stage_duration_seconds{device=\"build\",stage=\"runtime\"} "
                  "0.009000000"));
  EXPECT_FALSE(has("breakcheck_stage_duration_seconds{device=\"build\",stage=\"sizing_link\"} "
                   "0.001000000"));
  EXPECT_TRUE(has("breakcheck_build_info{cache=\"compile\"} 1"));
  EXPECT_FALSE(has("breakcheck_build_info{cache=\"hit\"} 1"));
  // The first run had this at 0 and found three cards. Values of the run as a whole are replaced,
  // not merged, even though ipu0's card series are kept.
  EXPECT_TRUE(has("breakcheck_run_success 1"));
  EXPECT_TRUE(has("breakcheck_cards_found 1"));

  // A run over every device owns the whole file.
  second.every_device = true;
  const std::vector<std::string> owned = samples(breakcheck::metrics_document(second, previous));
  EXPECT_EQ(
      std::find(owned.begin(), owned.end(), "breakcheck_card_success{device=\"/dev/ipu0\"} 1"),
      owned.end());
}

// A sysfs tree of the test's own: the device file /dev/null's numbers lead to
// a PCI device, or to a device that is not on PCI.
TEST(PciAddress, TheSystemsNameForTheCardBehindADeviceFile) {
  struct stat null {};
  // ASSERT, not EXPECT: the device numbers read below mean nothing if stat failed.
  ASSERT_EQ(::stat("/dev/null", &null), 0);
  const fs::path sysfs = fs::path(::testing::TempDir()) / "breakcheck-readers-sysfs";
  // Clears what an interrupted run may have left; creating a symlink that already exists would
  // throw.
  fs::remove_all(sysfs);
  // The numbers come from st_rdev, the device the file stands for, not from st_dev, the file
  // system it lies on. On Linux /dev/null is 1:3, giving dev/char/1:3.
  const fs::path node =
      sysfs / "dev" / "char" /
      (std::to_string(major(null.st_rdev)) + ":" + std::to_string(minor(null.st_rdev)));
  const fs::path pci = sysfs / "devices" / "pci0000:3a" / "0000:3b:00.0";
  fs::create_directories(node);
  fs::create_directories(pci);
  // Both ends exist by now. The expected address is the last component of the link's target,
  // 0000:3b:00.0, not the pci0000:3a above it.
  fs::create_directory_symlink(pci, node / "device");
  EXPECT_EQ(breakcheck::pci_address("/dev/null", sysfs), "0000:3b:00.0");

  // Removes the link itself, not the directory it points to, which frees the name for the next
  // target.
  fs::remove(node / "device");
  const fs::path virtual_device = sysfs / "devices" / "virtual" / "mem";
  fs::create_directories(virtual_device);
  fs::create_directory_symlink(virtual_device, node / "device");
  // The link resolves, but its target ends in "mem", which has no form of a PCI address, so there
  // is no value.
  EXPECT_EQ(breakcheck::pci_address("/dev/null", sysfs), std::nullopt);
  // No link at all, no such file, not a character device.
  fs::remove(node / "device");
  EXPECT_EQ(breakcheck::pci_address("/dev/null", sysfs), std::nullopt);
  EXPECT_EQ(breakcheck::pci_address("/dev/ipu-none", sysfs), std::nullopt);
  // The tree's root exists but is a directory, which covers the case of a path that stat accepts
  // and that is still no device.
  EXPECT_EQ(breakcheck::pci_address(sysfs.string(), sysfs), std::nullopt);
  fs::remove_all(sysfs);
}

}  // namespace
