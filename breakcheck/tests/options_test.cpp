// The command line: options before CONFIG and SDK, "--" ending them, and the
// exact errors of a bad one. None of these runs reaches a device.
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "breakcheck/options.hpp"
#include "breakcheck/run.hpp"
#include "command_runner.hpp"

namespace {

using breakcheck::Options;
using breakcheck::parse_options;
using breakcheck_test::Outcome;

// Unwraps a parse that has to succeed. EXPECT_TRUE does not stop the test, so a failed parse is
// recorded with its error text and default Options are returned; the caller's checks then go on
// instead of dereferencing an absent value. gtest evaluates the streamed operand only on failure,
// so error() is not touched when there is none.
Options parsed(const std::vector<std::string>& arguments) {
  auto options = parse_options(arguments);
  EXPECT_TRUE(options) << options.error().display();
  return options ? *options : Options{};
}

TEST(Options, OptionsComeFirstAndTheArgumentsAfterThemAreCONFIGAndSDK) {
  struct Case {
    // config and sdk come as a pair: a lone "c" leaves both unset and still parses. The usage
    // error for it comes from the run, as
    // MissingPositionalsAfterOptionsAreTheUsageErrorEvenForJson checks.
    std::vector<std::string> arguments;
    std::optional<std::string> config;
    std::optional<std::string> sdk;
  };
  // In {"--timings", "--", "--device", "s"} the first word is an option, "--" ends the options,
  // and so "--device" is taken as CONFIG and "s" as SDK. A single "-" is an ordinary argument.
  const std::vector<Case> cases{
      {{"c", "s"}, "c", "s"},
      {{"c", "s", "--device", "x"}, "c", "s"},  // after the positionals: ignored
      {{"--timings", "c", "s", "extra"}, "c", "s"},
      {{"--", "-c", "s"}, "-c", "s"},
      {{"--timings", "--", "--device", "s"}, "--device", "s"},
      {{"-", "s"}, "-", "s"},
      {{"c"}, std::nullopt, std::nullopt},
      {{"--timings", "c"}, std::nullopt, std::nullopt},
      {{}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const Options o = parsed(c.arguments);
    EXPECT_EQ(o.config, c.config) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(o.sdk, c.sdk) << ::testing::PrintToString(c.arguments);
  }
}

TEST(Options, ValuesAreReadInBothFormsAndDevicesRepeat) {
  const Options o =
      parsed({"--device", "/dev/ipu3", "--device=/dev/ipu1", "--tiles", "all", "--format=json",
              "--timings", "--timeline", "t.json", "--metrics=m", "--wait", "2.5", "--jobs", "4",
              "--record", "r.rec", "--expect-cards=3", "--tile-map", "m.svg", "c", "s"});
  // Devices keep the order of the command line, ipu3 before ipu1, whichever form each was given
  // in; they are not sorted.
  EXPECT_EQ(o.devices, (std::vector<std::string>{"/dev/ipu3", "/dev/ipu1"}));
  EXPECT_EQ(o.tiles, breakcheck::TileSelection::All);
  EXPECT_EQ(o.format, breakcheck::OutputFormat::Json);
  EXPECT_TRUE(o.timings);
  EXPECT_EQ(o.timeline, "t.json");
  EXPECT_EQ(o.metrics, "m");
  // The fraction survives: "2.5" seconds is 2500 ms, where reading whole seconds would give 2000.
  EXPECT_EQ(o.wait, std::chrono::milliseconds(2500));
  EXPECT_EQ(o.jobs, 4u);
  EXPECT_EQ(o.expect_cards, 3u);
  EXPECT_EQ(o.record, "r.rec");
  EXPECT_EQ(o.tile_map, "m.svg");
  EXPECT_FALSE(o.all_devices);

  const Options defaults = parsed({"c", "s"});
  EXPECT_TRUE(defaults.devices.empty());
  EXPECT_EQ(defaults.tiles, breakcheck::TileSelection::First);
  EXPECT_EQ(defaults.format, breakcheck::OutputFormat::Text);
  EXPECT_EQ(defaults.wait, std::chrono::nanoseconds(0));
  // Both test false when not given. A given 0 is refused (see the bad options below), so it cannot
  // be mistaken for "not given".
  EXPECT_FALSE(defaults.jobs);
  EXPECT_FALSE(defaults.expect_cards);
}

TEST(Options, ABadOptionIsAOneLineReasonThenTheUsageLineAndExitOne) {
  struct Case {
    std::vector<std::string> arguments;
    std::string reason;
  };
  // The limits are tried from outside: 0 and 4097 around 1 to 4096. "--wait -1" takes "-1" as the
  // value, not as another option. "--color=red" is reported by its name alone, up to the "=".
  // "--device" at the end lacks a value while "--device=" has an empty one, and the two give
  // different errors.
  const std::vector<Case> cases{
      {{"--frobnicate", "c", "s"}, "unknown option '--frobnicate'"},
      {{"-x", "s"}, "unknown option '-x'"},
      {{"--color=red", "c", "s"}, "unknown option '--color'"},
      {{"--tiles", "some", "c", "s"}, "--tiles wants first or all, not 'some'"},
      {{"--format", "xml", "c", "s"}, "--format wants text or json, not 'xml'"},
      {{"--wait", "-1", "c", "s"}, "--wait wants seconds from 0 to 86400, not '-1'"},
      {{"--wait", "soon", "c", "s"}, "--wait wants seconds from 0 to 86400, not 'soon'"},
      {{"--wait", "inf", "c", "s"}, "--wait wants seconds from 0 to 86400, not 'inf'"},
      {{"--jobs", "0", "c", "s"}, "--jobs wants a number from 1 to 4096, not '0'"},
      {{"--jobs", "2x", "c", "s"}, "--jobs wants a number from 1 to 4096, not '2x'"},
      {{"--expect-cards", "0", "c", "s"}, "--expect-cards wants a number from 1 to 4096, not '0'"},
      {{"--expect-cards", "4097", "c", "s"},
       "--expect-cards wants a number from 1 to 4096, not '4097'"},
      {{"--expect-cards", "-1", "c", "s"},
       "--expect-cards wants a number from 1 to 4096, not '-1'"},
      {{"--timings=yes", "c", "s"}, "option --timings takes no value"},
      {{"--device"}, "option --device needs a value: --device PATH"},
      {{"--device=", "c", "s"}, "--device wants a non-empty value"},
      {{"--device", "/dev/ipu1", "--all-devices", "c", "s"},
       "--device and --all-devices cannot be combined"},
      {{"--tile-map", "m.svg", "c", "s"}, "--tile-map needs --tiles all"},
      {{"--tile-map=", "--tiles", "all", "c", "s"}, "--tile-map wants a non-empty value"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = breakcheck_test::run_command(c.arguments, ipu_driver::linux_platform());
    EXPECT_EQ(outcome.status, 1) << c.reason;
    // The whole text is compared, so extra output on stderr fails too. {"--device"} also lacks
    // CONFIG and SDK, yet the option's error is the one reported.
    EXPECT_EQ(outcome.err, "Error: " + c.reason + "\nusage: breakcheck [OPTIONS] CONFIG SDK\n");
    EXPECT_EQ(outcome.out, "");
  }
}

TEST(Options, MissingPositionalsAfterOptionsAreTheUsageErrorEvenForJson) {
  // Asking for JSON changes nothing here: the message stays plain text on stderr and stdout stays
  // empty. The text also differs from a bad option's, pointing to --help instead of giving a
  // reason.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, {"c"}, {"--format", "json", "c"}, {"--", "c"}}) {
    const Outcome outcome = breakcheck_test::run_command(arguments, ipu_driver::linux_platform());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err,
              "Error: usage: breakcheck CONFIG SDK\nRun 'breakcheck --help' for the options.\n");
    EXPECT_EQ(outcome.out, "");
  }
}

TEST(Options, HelpAndVersionExitZero) {
  const Outcome help = breakcheck_test::run_command({"--help"}, ipu_driver::linux_platform());
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: breakcheck [OPTIONS] CONFIG SDK\n")) << help.out;
  // Each spelling is only searched for, so the order and the descriptions in the help may change
  // without breaking this test.
  for (const char* option :
       {"--device PATH", "--all-devices", "--tiles first|all", "--format text|json", "--timings",
        "--timeline FILE", "--metrics FILE", "--record FILE|DIR", "--tile-map FILE",
        "--wait SECONDS", "--jobs N", "--expect-cards N", "--version"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(help.err, "");
  const Outcome version = breakcheck_test::run_command({"--version"}, ipu_driver::linux_platform());
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "breakcheck " + std::string(breakcheck::version()) + "\n");
  // regex_match has to match the whole string: "1.2.3" passes, "1.2.3-rc1" does not.
  EXPECT_TRUE(
      std::regex_match(std::string(breakcheck::version()), std::regex("\\d+\\.\\d+\\.\\d+")));
}

TEST(Options, TheOptionTableAnswersWrappers) {
  // option_takes_value says false both for a known option without a value (--timings) and for an
  // unknown one (--cards). A wrapper needs is_option to tell the two apart.
  EXPECT_TRUE(breakcheck::option_takes_value("--device"));
  EXPECT_TRUE(breakcheck::option_takes_value("--wait"));
  EXPECT_FALSE(breakcheck::option_takes_value("--timings"));
  EXPECT_FALSE(breakcheck::option_takes_value("--cards"));
  EXPECT_TRUE(breakcheck::is_option("--all-devices"));
  EXPECT_FALSE(breakcheck::is_option("--cards"));
}

}  // namespace
