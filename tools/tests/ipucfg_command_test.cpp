// The ipucfg command: build and dump through the executable.

#include <sys/wait.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config_image.hpp"
#include "support/file.hpp"

namespace {

// What one run of the tool left behind; the status is -1 when the run did not exit normally.
struct Outcome {
  int status = 0;
  std::string out;
  std::string err;
};

// A file that cannot be read gives an empty string, so two missing files would compare equal.
// Check a size or a status before comparing two results.
std::string text_of(const std::string& path) {
  const auto bytes = support::read_file(path, support::input_limit);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Runs the built executable through the shell, with a scratch directory made before each test and
// removed after it.
class IpucfgCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("IPU_BUILD_DIR");
    // The skip returns from SetUp at once, leaving `tool` and `dir` empty.
    if (build == nullptr) GTEST_SKIP() << "IPU_BUILD_DIR is not set";
    tool = std::string(build) + "/bin/ipucfg";
    // Each process its own files: several build trees may test at once.
    dir = fmt::format("{}/ipucfg_command_test.{}", ::testing::TempDir(), getpid());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    // TearDown runs after a skipped SetUp too, when there is no directory to remove.
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  // The arguments go into a shell command unquoted, so paths in them must hold no blanks or shell
  // characters. Each run overwrites the same two capture files, but the Outcome holds copies of
  // their text, so earlier results stay valid.
  Outcome run(const std::string& arguments) {
    const std::string out = dir + "/ipucfg.out";
    const std::string err = dir + "/ipucfg.err";
    const int raw = std::system(fmt::format("{} {} > {} 2> {}", tool, arguments, out, err).c_str());
    return Outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text_of(out), text_of(err)};
  }
  // Takes the length from the string, not from a terminator, so binary images with zero bytes are
  // written whole.
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    EXPECT_TRUE(support::write_file(
        path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    return path;
  }
  std::string tool;
  std::string dir;
};

TEST_F(IpucfgCommand, BuildThenDumpRoundTrips) {
  // Mixes hexadecimal, decimal and a comment, so the dump below has to bring both values into one
  // form.
  const std::string text = write("cfg.txt", "0x2000 0x603 # CCSR\n0x302c 1\n");
  const std::string image = dir + "/cfg.ipucfg";
  const Outcome built = run(text + " " + image);
  EXPECT_EQ(built.status, 2);  // no subcommand
  ASSERT_EQ(run("build " + text + " " + image).status, 0);
  // A 12-byte header and two records of 8 bytes each: 12 + 2 * 8 = 28.
  EXPECT_EQ(text_of(image).size(), 28u);
  const Outcome dumped = run("dump " + image);
  EXPECT_EQ(dumped.status, 0);
  EXPECT_EQ(dumped.out, "# IPUCFG1 image, 2 records\n"
                        "0x2000 0x00000603\n"
                        "0x302c 0x00000001  # host-sync register: the replay skips it\n");
  EXPECT_EQ(dumped.err, "");
  // The dump is text build reads back to the same image.
  const std::string again = write("again.txt", dumped.out);
  // The heading and the host-sync note in the dump are comments, so only the two pairs are read
  // again.
  ASSERT_EQ(run("build " + again + " " + dir + "/again.ipucfg").status, 0);
  EXPECT_EQ(text_of(dir + "/again.ipucfg"), text_of(image));
}

TEST_F(IpucfgCommand, ErrorsNameTheFileAndLine) {
  const std::string text = write("bad.txt", "0x2000 1\n0x2001 1\n");
  const Outcome outcome = run("build " + text + " " + dir + "/bad.ipucfg");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "ipucfg: " + text + ": line 2: offset 0x2001 is not a multiple of 4\n");
  const Outcome missing = run("build " + dir + "/missing.txt " + dir + "/x.ipucfg");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "ipucfg: " + dir + "/missing.txt: No such file or directory (os error 2)\n");
}

// Both commands read a regular file of at most 64 MiB: an endless device is
// an error naming it, not an exhausted memory.
TEST_F(IpucfgCommand, EndlessInputsAreRefused) {
  for (const std::string& command :
       {std::string("build /dev/zero ") + dir + "/zero.ipucfg", std::string("dump /dev/zero")}) {
    const Outcome outcome = run(command);
    EXPECT_EQ(outcome.status, 1) << command;
    // The path appears twice: once from the command's prefix and once from the read error's own
    // text.
    EXPECT_EQ(outcome.err,
              "ipucfg: /dev/zero: /dev/zero is a character device, not a regular file\n")
        << command;
  }
  // build returns at the failed read, before it reaches the write of its output.
  EXPECT_FALSE(std::filesystem::exists(dir + "/zero.ipucfg"));
}

TEST_F(IpucfgCommand, DumpNamesWhatIsWrongWithAnImage) {
  // Two records whose offsets the configuration space does not have.
  const std::vector<std::uint8_t> image =
      ipu_driver_test::config_image({{0x2002, 1}, {0x80000, 1}});
  // Only the header is kept. It still announces two records, so the image should have 28 bytes and
  // has 12.
  const std::string header(image.begin(), image.begin() + 12);
  const std::string truncated = write("short.ipucfg", header);
  Outcome outcome = run("dump " + truncated);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "ipucfg: " + truncated + ": count 2 needs 28 bytes, the image has 12\n");
  // The full image decodes, as its size matches its count; only dump's check of each record finds
  // the offsets wrong.
  const std::string offsets = write("offsets.ipucfg", std::string(image.begin(), image.end()));
  outcome = run("dump " + offsets);
  EXPECT_EQ(outcome.status, 1);
  // Both records are listed despite their offsets: 0x2002 is 2 past a multiple of 4, and 0x80000
  // is the first offset past the 512 KiB space.
  EXPECT_EQ(outcome.out, "# IPUCFG1 image, 2 records\n0x2002 0x00000001\n0x80000 0x00000001\n");
  // Record 1 starts at byte 20, 8 bytes after record 0 at byte 12.
  EXPECT_EQ(outcome.err, "ipucfg: " + offsets +
                             ": record 0 (byte 12): offset 0x2002 is not a multiple of 4\n"
                             "ipucfg: " +
                             offsets +
                             ": record 1 (byte 20): offset 0x80000 lies beyond the "
                             "configuration space (last word 0x7fffc)\n");
}

}  // namespace
