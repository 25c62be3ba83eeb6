// Replaying the build's recordings of the simulated card: the command run on
// a recording prints what the recorded run printed; a host with a planted
// mistake stops at the first call it gets wrong; inputs that are not the
// recorded run's are refused; and a recording played to the card shows every
// read whose answer was edited.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "breakcheck/run.hpp"
#include "ipu_driver/ioctl.hpp"
#include "ipu_driver/registers.hpp"
#include "ipu_replay/replay.hpp"
#include "ipu_sim/simulated_c600.hpp"
#include "support/file.hpp"

namespace {

namespace fs = std::filesystem;
using ipu_recording::Recording;

// The fallback is a relative path, so without IPU_BUILD_DIR the tests find the build only when
// they are started from the directory that holds it.
fs::path build_dir() {
  const char* dir = std::getenv("IPU_BUILD_DIR");
  return dir != nullptr ? fs::path(dir) : fs::path("build");
}

fs::path recordings() { return build_dir() / "recordings"; }

// An unreadable file comes back as a marker text instead of a failure here, so a missing expected
// output shows up inside the comparison that uses it, next to the text the program printed.
std::string text_of(const fs::path& path) {
  const auto bytes = support::read_file(path, support::input_limit);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<unreadable>");
}

// ASSERT_TRUE returns from the function it stands in, which is why this helper returns void. A
// failed write marks the test as failed, but the calling test still runs on with whatever is on
// disk.
void write_text(const fs::path& path, const std::string& text) {
  ASSERT_TRUE(support::write_file(
      path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

// The number of the first line of `text` that is exactly `line`, or 0.
std::size_t line_number(const std::string& text, const std::string& line, int occurrence = 1) {
  // Lines count from 1, which leaves 0 free to mean that nothing matched. For the text "a\nb\na",
  // the line "a" and occurrence 2, the first match lowers occurrence to 1 and the second, at
  // number 3, lowers it to 0 and is returned.
  std::size_t number = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    ++number;
    // A last line without a newline has end at npos. The length npos - at is then still far beyond
    // the text, and substr cuts it to what is left. The count goes down only on a match, because
    // && skips the decrement otherwise.
    if (text.substr(at, end - at) == line && --occurrence == 0) return number;
    // Without this break an unterminated last line would make end + 1 wrap round to 0, and the
    // search would start again at the top of the text.
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return 0;
}

// What a child process left behind. A status of -1 lies outside the 0 to 255 an exit status can
// have, so it marks a run that did not exit normally.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// The fixture shared by all tests here. It gives a test its own scratch directory and two ways to
// replay: run_program starts a built command and sees what a user sees, while load and arguments
// feed ipu_replay::replay inside the test process, where divergences and differences can be
// examined as values.
class Replay : public ::testing::Test {
 protected:
  // The process id in the directory name keeps test processes running at the same time out of each
  // other's files. The kernel cache is pointed at the one beside the recordings through the
  // environment, so replays in this process and the commands started by run_program, which inherit
  // it, use the same one.
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / fmt::format("ipu_replay_test.{}", ::getpid());
    fs::create_directories(dir_);
    ::setenv("IPU_KERNEL_CACHE", (recordings() / "kernel-cache").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs a program of the build with `arguments`, from the source tree.
  Outcome run_program(const std::string& program, const std::vector<std::string>& arguments) {
    std::string line = (build_dir() / "bin" / program).string();
    // Single quotes keep the shell from splitting or expanding an argument, so options and paths
    // with spaces pass through whole. An argument must not contain a single quote itself, as that
    // would end the quoting early.
    for (const std::string& a : arguments) line += " '" + a + "'";
    const fs::path out = dir_ / "out";
    const fs::path err = dir_ / "err";
    // Both streams go to fixed names in the scratch directory, so a second call overwrites the
    // first call's files. That is harmless to callers, because the texts are read into the Outcome
    // before this function returns.
    line += fmt::format(" >'{}' 2>'{}'", out.string(), err.string());
    const int raw = std::system(line.c_str());
    return Outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text_of(out), text_of(err)};
  }

  // A recording that does not parse fails the test but still yields an empty Recording, so the
  // caller goes on. The streamed error() is evaluated only when the expectation fails, which is
  // the one case where there is an error to read. Other expectations below rely on the same rule
  // when they stream divergence->message.
  Recording load(const std::string& name) {
    auto recording = ipu_recording::read_recording(recordings() / (name + ".rec"));
    EXPECT_TRUE(recording.has_value()) << recording.error().display();
    return recording ? std::move(*recording) : Recording{};
  }

  // The host's own arguments in command-line order, CONFIG before SDK, without a program name or
  // the recording.
  std::vector<std::string> arguments() const { return {config_.string(), sdk_.string()}; }

  fs::path dir_;
  fs::path config_ = build_dir() / "examples" / "c600.ipucfg";
  fs::path sdk_ = build_dir() / "sdk";
};

// --- A recorded run replays to what it printed ---------------------------------

struct RecordedRun {
  const char* name;
  int status;
};

class ReplayOfRecordedRun : public Replay, public ::testing::WithParamInterface<RecordedRun> {};

TEST_P(ReplayOfRecordedRun, PrintsWhatTheRecordedRunPrintedWithoutTheCard) {
  const RecordedRun run = GetParam();
  const fs::path file = recordings() / (std::string(run.name) + ".rec");
  const Outcome replayed =
      run_program("breakcheck-replay", {file.string(), config_.string(), sdk_.string()});
  EXPECT_EQ(replayed.status, run.status) << replayed.err;
  EXPECT_EQ(replayed.out, text_of(file.string() + ".out"));
  EXPECT_EQ(replayed.err, text_of(file.string() + ".err"));
  // Comparing with the saved files shows that the two runs agree, not that they did the right
  // thing. These prefixes also tie a zero status to a report on standard output and any other
  // status to an error, the stopped run included.
  if (run.status == 0) {
    EXPECT_TRUE(replayed.out.starts_with("tile=0 context_state=3 ")) << replayed.out;
  } else {
    EXPECT_TRUE(replayed.err.starts_with("Error: ")) << replayed.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, ReplayOfRecordedRun,
                         ::testing::Values(RecordedRun{"good", 0}, RecordedRun{"hanging-tile", 1},
                                           RecordedRun{"missing-ack", 1},
                                           RecordedRun{"wrong-trap", 1},
                                           RecordedRun{"silent-icu", 1},
                                           RecordedRun{"stopped", 143}),
                         [](const auto& info) {
                           // GoogleTest takes only letters, digits and underscores in a
                           // parameter's name, so "hanging-tile" becomes "hangingtile".
                           std::string name = info.param.name;
                           std::erase(name, '-');
                           return name;
                         });

TEST_F(Replay, TheRecordingsHoldTheirFaultsPolls) {
  // A hanging tile is two seconds of trap polls, a missing acknowledgement
  // ten of mark polls: each one folded line.
  const std::string hanging = text_of(recordings() / "hanging-tile.rec");
  // A folded line puts "x" and the number of rounds after the call. The search stops at the "x",
  // so the test holds for any number of rounds, which depends on timing.
  EXPECT_NE(hanging.find("read 0x30000 -> 0x1 x"), std::string::npos);
  const std::string missing = text_of(recordings() / "missing-ack.rec");
  EXPECT_NE(missing.find("read 0x302c -> 0x1 x"), std::string::npos);
  // The mark poll has two calls in a round, the read and a sleep, joined by " | " on one line. The
  // trap poll above is looked for by its read alone.
  EXPECT_NE(missing.find(" | sleep 100000\n"), std::string::npos);
  // A stop signal ends the mark wait's sleep: its own line, with the signal.
  const std::string stopped = text_of(recordings() / "stopped.rec");
  // The newlines on both sides make this a whole line, so a sleep inside a fold cannot satisfy it.
  // The same signal number gives the stopped run its status: 128 + 15 = 143.
  EXPECT_NE(stopped.find("\nsleep 100000 -> 15\n"), std::string::npos);
  for (const char* name : {"good", "hanging-tile", "missing-ack", "wrong-trap"}) {
    // The bound is what shows that the polls were folded: seconds of polling written out call by
    // call would not fit into 65536 bytes.
    EXPECT_LT(fs::file_size(recordings() / (std::string(name) + ".rec")), 64u * 1024) << name;
  }
}

// --- A host with a planted mistake ---------------------------------------------

// Passes every call on to the replay, but lets a test change what the host
// does: a write's value, a skipped write, the order of two ioctls.
class Shim final : public ipu_driver::Platform {
 public:
  // The inner platform is kept as a pointer because device_platform later swaps it for another.
  // The shim does not own it, so it must outlive the shim.
  explicit Shim(ipu_driver::Platform& inner) : inner_(&inner) {}

  // Returns the value to write, or nothing to skip the write.
  std::function<std::optional<std::uint32_t>(std::uint32_t offset, std::uint32_t value)> on_write;
  // An ioctl request held back until the next ioctl has been issued.
  std::optional<unsigned long> postpone;

  int open(const char* path, int flags) override { return inner_->open(path, flags); }
  int close(int fd) override { return inner_->close(fd); }
  int lock_exclusive(int fd) override { return inner_->lock_exclusive(fd); }
  int list_devices(std::vector<std::string>& paths) override { return inner_->list_devices(paths); }
  // The host makes its further calls on the platform returned here. Returning the inner one would
  // take the shim out of the path and no mistake would be planted, so the shim adopts the device's
  // platform as its new inner one and returns itself. From then on all its calls go there, which
  // suits a run on one device.
  ipu_driver::Platform& device_platform(std::string_view path) override {
    inner_ = &inner_->device_platform(path);
    return *this;
  }
  void* mmap(void* address, std::size_t length, int protection, int flags, int fd,
             off_t offset) override {
    void* window = inner_->mmap(address, length, protection, flags, fd, offset);
    // The start of the window is kept so that store32 can turn an address back into a register
    // offset. A failed mapping leaves the previous value, and a later successful one replaces it.
    if (window != MAP_FAILED) window_ = static_cast<volatile std::uint32_t*>(window);
    return window;
  }
  int munmap(void* address, std::size_t length) override { return inner_->munmap(address, length); }
  std::uint32_t load32(const volatile std::uint32_t* address) override {
    return inner_->load32(address);
  }
  void store32(volatile std::uint32_t* address, std::uint32_t value) override {
    // The hook sees a write before the replay does. Subtracting the pointers counts 32-bit words,
    // so word 0xc11 of the window times 4 is byte offset 0x3044, the form the recording uses. With
    // no hook set, window_ is not used and the write passes unchanged.
    if (on_write) {
      const auto offset = static_cast<std::uint32_t>((address - window_) * 4);
      const std::optional<std::uint32_t> changed = on_write(offset, value);
      // The replay gets no sign of a skipped write. It notices at the host's next call, which it
      // compares with the write it was still expecting.
      if (!changed) return;
      value = *changed;
    }
    inner_->store32(address, value);
  }
  int ioctl(int fd, unsigned long request, std::uintptr_t argument) override {
    // The held request is reported to the host as a success, so the host carries on as if it had
    // been issued. Clearing postpone makes this happen once; a later request with the same number
    // goes straight through.
    if (postpone && request == *postpone) {
      held_ = Held{fd, request, argument};
      postpone.reset();
      return 0;
    }
    // The newer ioctl goes first and the held one follows, which swaps the two as the replay sees
    // them. The host gets the newer one's result and the held one's is dropped. Calls other than
    // ioctls are not delayed, and a held request that no further ioctl follows is not issued.
    const int result = inner_->ioctl(fd, request, argument);
    if (held_) {
      const Held held = *held_;
      held_.reset();
      (void)inner_->ioctl(held.fd, held.request, held.argument);
    }
    return result;
  }
  void* map_anonymous(std::size_t length, int flags) override {
    return inner_->map_anonymous(length, flags);
  }
  int advise_anonymous(void* address, std::size_t length, int advice) override {
    return inner_->advise_anonymous(address, length, advice);
  }
  int unmap_anonymous(void* address, std::size_t length) override {
    return inner_->unmap_anonymous(address, length);
  }
  int signal_mask(int how, const sigset_t* set, sigset_t* old_set) override {
    return inner_->signal_mask(how, set, old_set);
  }
  std::chrono::nanoseconds now() override { return inner_->now(); }
  int sleep_for(std::chrono::nanoseconds duration) override { return inner_->sleep_for(duration); }
  int stop_signal() override { return inner_->stop_signal(); }

 private:
  // The argument is kept as a plain integer. If it were an address, the memory behind it would
  // have to stay valid until the held request is issued.
  struct Held {
    int fd;
    unsigned long request;
    std::uintptr_t argument;
  };
  ipu_driver::Platform* inner_;
  volatile std::uint32_t* window_ = nullptr;
  std::optional<Held> held_;
};

// A mistake and the two halves of the message it must cause. The expected text is a complete line
// of the recording, with its result if it has one, since it is also used to find the line number.
// The actual text is a request alone, because the replay stops before answering it.
struct PlantedMistake {
  const char* name;
  std::function<void(Shim&)> plant;
  const char* expected;  // the recorded call the host gets wrong
  const char* actual;    // what the host did instead
};

class PlantedMistakes : public Replay, public ::testing::WithParamInterface<PlantedMistake> {};

TEST_P(PlantedMistakes, StopTheReplayAtTheFirstDivergentCallNamingIt) {
  const PlantedMistake mistake = GetParam();
  const Recording recording = load("good");
  const std::string text = text_of(recordings() / "good.rec");
  // No card is passed, so the recording alone answers the host. The last argument lets the test
  // wrap the replay's platform: the host then runs on the shim, and the replay sees what the shim
  // lets through.
  const ipu_replay::ReplayResult result =
      ipu_replay::replay(recording, arguments(), nullptr, [&](ipu_driver::Platform& replay) {
        auto shim = std::make_unique<Shim>(replay);
        mistake.plant(*shim);
        return shim;
      });
  ASSERT_TRUE(result.divergence.has_value()) << result.out << result.err;
  // The first line with this text is taken, so a mistake must be noticed at the call's first
  // appearance. A result of 0 means the recording no longer holds the call and the table below
  // needs to follow it.
  const std::size_t line = line_number(text, std::string(mistake.expected));
  ASSERT_NE(line, 0u) << mistake.expected;
  EXPECT_EQ(result.divergence->line, line);
  // The message quotes the request without its result: "ioctl 1000 0xed23 value=0x0 -> 0" is cut
  // to "ioctl 1000 0xed23 value=0x0". A write line has no " -> ", so find gives npos and the whole
  // line stays.
  const std::string request(std::string_view(mistake.expected)
                                .substr(0, std::string_view(mistake.expected).find(" -> ")));
  EXPECT_EQ(result.divergence->message,
            fmt::format("recording line {}: expected \"{}\", the host did \"{}\"", line, request,
                        mistake.actual));
  // The host's run ended by its own error path, quickly and without the card.
  EXPECT_EQ(result.status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Mistakes, PlantedMistakes,
    ::testing::Values(
        PlantedMistake{"WrongRegisterValue",
                       [](Shim& s) {
                         // The recorded 0x800 becomes 0x801 for this one register and other writes
                         // keep their value, so the divergence can come from nowhere else.
                         s.on_write = [](std::uint32_t offset, std::uint32_t value) {
                           return offset == ipu_driver::reg::loader_setup.number() ? value + 1
                                                                                   : value;
                         };
                       },
                       "write 0x3044 0x800", "write 0x3044 0x801"},
        PlantedMistake{"SkippedWrite",
                       [](Shim& s) {
                         // The return type has to be written out, because std::nullopt and a plain
                         // integer do not deduce to one type. The write disappears, and the host's
                         // next call, the anonymous mapping, meets the line that expected it.
                         s.on_write = [](std::uint32_t offset,
                                         std::uint32_t value) -> std::optional<std::uint32_t> {
                           if (offset == ipu_driver::reg::loader_setup.number())
                             return std::nullopt;
                           return value;
                         };
                       },
                       "write 0x3044 0x800", "map-anonymous 0x2a00000 flags=0x22"},
        PlantedMistake{"ReorderedIoctl",
                       [](Shim& s) { s.postpone = ipu_driver::ioctl::start_monitoring; },
                       "ioctl 1000 0xed23 value=0x0 -> 0", "ioctl 1000 0xed24 value=0x0"}),
    [](const auto& info) { return std::string(info.param.name); });

// A failing run is used on purpose: status 1 and the timeout are what was recorded, so reproducing
// them counts as a match and not as a divergence.
TEST_F(Replay, AnUnchangedHostMatchesEveryCallAndTheEnd) {
  const Recording recording = load("hanging-tile");
  const ipu_replay::ReplayResult result = ipu_replay::replay(recording, arguments());
  EXPECT_FALSE(result.divergence.has_value()) << result.divergence->message;
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: memory-resident trap timed out\n");
}

TEST_F(Replay, AHostThatStopsEarlyOrGoesOnIsTold) {
  const std::string text = text_of(recordings() / "good.rec");
  // The recording's last call removed: the host makes one call too many.
  {
    // Everything from the last close on is cut off and a new end line is put in its place, so the
    // recording stays well formed and parses. The host then closes its descriptor with no recorded
    // call left to match.
    const std::size_t close_at = text.rfind("close ");
    std::string cut = text.substr(0, close_at) + "end status=0\n";
    const auto recording = ipu_recording::parse_recording(cut);
    ASSERT_TRUE(recording.has_value());
    const auto result = ipu_replay::replay(*recording, arguments());
    ASSERT_TRUE(result.divergence.has_value());
    EXPECT_TRUE(result.divergence->message.starts_with("after the last recorded call (line "))
        << result.divergence->message;
    EXPECT_TRUE(result.divergence->message.ends_with(": the host did \"close 1000\""))
        << result.divergence->message;
  }
  // A recorded status the host does not reach.
  {
    std::string other = text;
    // The text "end status=0" is 12 characters long and is replaced by one of equal length, so no
    // line moves. All calls still match, and the difference can appear only once the host has
    // finished.
    other.replace(other.rfind("end status=0"), 12, "end status=1");
    const auto recording = ipu_recording::parse_recording(other);
    ASSERT_TRUE(recording.has_value());
    const auto result = ipu_replay::replay(*recording, arguments());
    ASSERT_TRUE(result.divergence.has_value());
    EXPECT_EQ(result.divergence->message,
              fmt::format("recording line {}: the recorded run ended with status 1, the replayed "
                          "run with 0",
                          line_number(other, "end status=1")));
  }
}

// breakcheck-replay refuses a hostile recording before it runs anything,
// and a divergence at a long line shows only its start.
TEST_F(Replay, AHostileRecordingIsRefusedAndALongLineShownCut) {
  const fs::path hostile = dir_ / "hostile.rec";
  {
    std::FILE* file = std::fopen(hostile.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("breakcheck-recording 3\nread 0x302c -> 0x1 x99999999999\n", file);
    std::fclose(file);
  }
  const Outcome refused =
      run_program("breakcheck-replay", {hostile.string(), config_.string(), sdk_.string()});
  EXPECT_EQ(refused.status, ipu_replay::exit_cannot_replay);
  EXPECT_EQ(refused.err,
            "breakcheck-replay: recording line 2: a fold of 99999999999 rounds is more than the "
            "16777216 a poll may have\n");
  EXPECT_EQ(refused.out, "");

  std::string text = text_of(recordings() / "good.rec");
  // Searching with the newline in front finds a line that begins with open, and the + 1 steps over
  // that newline to its first character. The padding then goes inside the quoted path, so the
  // recording still parses but no longer matches the path the host opens.
  const std::size_t open_at = text.find("\nopen \"") + 1;
  const std::string padding(5000, 'x');
  text.insert(open_at + 6, padding);  // after 'open "'
  const auto recording = ipu_recording::parse_recording(text);
  ASSERT_TRUE(recording.has_value()) << recording.error().display();
  const auto result = ipu_replay::replay(*recording, arguments());
  ASSERT_TRUE(result.divergence.has_value());
  const std::string& message = result.divergence->message;
  // The shown part of the call is 200 characters long: 6 for the opening of the line up to its
  // quote and 194 of the 5000 padding characters. The size limit below leaves room for the rest of
  // the message.
  EXPECT_NE(message.find("expected \"open \"" + std::string(194, 'x') + "… ("), std::string::npos)
      << message;
  EXPECT_LT(message.size(), 600u) << message;
}

TEST_F(Replay, ARunThatCrashedReplaysUpToTheCallItNeverReturnedFrom) {
  const std::string text = text_of(recordings() / "good.rec");
  // The recording as a crash inside the ICU mailbox request leaves it.
  const std::size_t mailbox = text.find("ioctl 1000 0xc008ed1f");
  ASSERT_NE(mailbox, std::string::npos);
  // The cut falls before the " -> " of the mailbox line, which leaves a request without a result,
  // a newline or an end line. Such a recording is accepted and replayed up to that request, and
  // the exit status is the one for a divergence, not for a file that cannot be replayed.
  const std::string cut = text.substr(0, text.find(" -> ", mailbox));
  write_text(dir_ / "crashed.rec", cut);
  const Outcome outcome = run_program(
      "breakcheck-replay", {(dir_ / "crashed.rec").string(), config_.string(), sdk_.string()});
  EXPECT_EQ(outcome.status, ipu_replay::exit_diverged);
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(outcome.err.ends_with(
      "the recorded run ended inside \"ioctl 1000 0xc008ed1f mailbox "
      "sent=0x4078020e:0x0:0x0:0x0:0x0 received=0x0:0x0:0x0:0x0:0x0\"; the replay stops "
      "there\n"))
      << outcome.err;
}

// --- Inputs that are not the recorded run's ---------------------------------------

TEST_F(Replay, AnotherConfigOrBootloaderIsRefusedBeforeAnythingRuns) {
  const fs::path good = recordings() / "good.rec";
  const fs::path config = dir_ / "other.ipucfg";
  std::string image = text_of(config_);
  // Eight zero bytes are added in two steps. The original content stays intact in front of them,
  // so the refusal shows that the digest covers the whole file and that extra bytes at its end are
  // enough to change it.
  image += '\0';
  image += std::string(7, '\0');
  write_text(config, image);
  Outcome outcome =
      run_program("breakcheck-replay", {good.string(), config.string(), sdk_.string()});
  EXPECT_EQ(outcome.status, ipu_replay::exit_cannot_replay);
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(outcome.err.starts_with(fmt::format(
      "breakcheck-replay: CONFIG {} is not the recorded run's: it has sha256=", config.string())))
      << outcome.err;

  // An SDK whose bootloader differs.
  const fs::path sdk = dir_ / "sdk";
  // The SDK made here holds nothing but a file at the bootloader's path. That is enough, because
  // the command compares digests before it runs anything. The config is the right one again, so
  // the bootloader is what gets refused.
  fs::create_directories(sdk / "bin" / "ipu");
  write_text(sdk / "bin" / "ipu" / "tile_bootloader_cc_dbg_ipu21.elf", "not the bootloader");
  outcome = run_program("breakcheck-replay", {good.string(), config_.string(), sdk.string()});
  EXPECT_EQ(outcome.status, ipu_replay::exit_cannot_replay);
  EXPECT_NE(outcome.err.find("bootloader " +
                             (sdk / "bin/ipu/tile_bootloader_cc_dbg_ipu21.elf").string() +
                             " is not the recorded run's: it has sha256="),
            std::string::npos)
      << outcome.err;

  outcome = run_program("breakcheck-replay",
                        {(dir_ / "none.rec").string(), config_.string(), sdk_.string()});
  EXPECT_EQ(outcome.status, ipu_replay::exit_cannot_replay);
  EXPECT_EQ(outcome.err, fmt::format("breakcheck-replay: read recording {}: No such file or "
                                     "directory (os error 2)\n",
                                     (dir_ / "none.rec").string()));

  // With CONFIG and SDK left out the command gives the same exit status as for inputs it refuses.
  outcome = run_program("breakcheck-replay", {good.string()});
  EXPECT_EQ(outcome.status, ipu_replay::exit_cannot_replay);
}

// --- Recording through the command ------------------------------------------------

TEST_F(Replay, ARecordingThatCannotBeWrittenFailsTheCommand) {
  // The command runs inside the test process on a simulated card the test owns, so the test can
  // ask the card afterwards what was done to it. Temporary files stand in for the two output
  // streams.
  ipu_sim::SimulatedC600 card;
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  const std::vector<std::string> unwritable{"--record", "/nonexistent-dir/run.rec",
                                            config_.string(), sdk_.string()};
  const int status = breakcheck::run_main(unwritable, card, out, err);
  EXPECT_EQ(status, 1);
  std::rewind(err);
  // The buffer starts as zeros and at most 511 of its 512 bytes are read, so the text is
  // terminated whatever its length.
  char buffer[512] = {};
  (void)std::fread(buffer, 1, sizeof buffer - 1, err);
  EXPECT_EQ(std::string(buffer),
            "Error: record /nonexistent-dir/run.rec\n\nCaused by:\n    No such file or directory "
            "(os error 2)\n");
  // No open reached the card, which shows that the recording file is opened first and that a bad
  // path costs no run.
  EXPECT_EQ(card.release().opens, 0u) << "nothing ran";
  std::fclose(out);
  std::fclose(err);

  // A full disk: the run goes on, then the command says the recording is
  // incomplete.
  ipu_sim::SimulatedC600 second;
  out = std::tmpfile();
  err = std::tmpfile();
  // On Linux /dev/full can be opened, but writing to it fails with error 28, no space left. The
  // failure therefore comes after the point where the first case stopped. No fault is planted in
  // the card, so the status 1 is due to the recording.
  const std::vector<std::string> full{"--record", "/dev/full", config_.string(), sdk_.string()};
  EXPECT_EQ(breakcheck::run_main(full, second, out, err), 1);
  std::rewind(err);
  // The buffer is used again. Without clearing it, a shorter second message would be followed by
  // the tail of the first.
  std::fill(std::begin(buffer), std::end(buffer), 0);
  (void)std::fread(buffer, 1, sizeof buffer - 1, err);
  EXPECT_EQ(std::string(buffer),
            "Error: recording /dev/full is incomplete\n\nCaused by:\n    No space left on device "
            "(os error 28)\n");
  EXPECT_TRUE(second.released_cleanly());
  std::fclose(out);
  std::fclose(err);
}

TEST_F(Replay, BreakcheckSimRecordsWhatItRuns) {
  const fs::path file = dir_ / "sim.rec";
  // The planted fault makes the recorded run fail. The replay gets no fault option, so the same
  // status and output can come only from the answers in the file.
  const Outcome recorded =
      run_program("breakcheck-sim", {"--fault", "trap=0", "--record", file.string(),
                                     config_.string(), sdk_.string()});
  EXPECT_EQ(recorded.status, 1);
  const Outcome replayed =
      run_program("breakcheck-replay", {file.string(), config_.string(), sdk_.string()});
  EXPECT_EQ(replayed.status, recorded.status);
  EXPECT_EQ(replayed.out, recorded.out);
  EXPECT_EQ(replayed.err, recorded.err);
}

TEST_F(Replay, SeveralCardsRecordOneFileEachThatReplaysAsThatCardAlone) {
  const fs::path dir = dir_ / "cards";
  // With several devices --record names a directory, which gets one file for each card, named
  // after it. The "ipu1:" prefix limits the fault to the second card, so one card passes and one
  // fails, and the whole run has status 1.
  const Outcome recorded =
      run_program("breakcheck-sim",
                  {"--cards", "2", "--fault", "ipu1:hanging-tile=0", "--all-devices", "--tiles",
                   "all", "--record", dir.string(), config_.string(), sdk_.string()});
  EXPECT_EQ(recorded.status, 1);
  // The options that shape a card's calls and report are recorded with it.
  const std::string first = text_of(dir / "ipu0.rec");
  EXPECT_NE(first.find("\noptions \"--tiles\" \"all\"\ndevice \"/dev/ipu0\"\n"), std::string::npos);

  const Outcome passing = run_program(
      "breakcheck-replay", {(dir / "ipu0.rec").string(), config_.string(), sdk_.string()});
  EXPECT_EQ(passing.status, 0) << passing.err;
  EXPECT_EQ(passing.err, "");
  // The card's lines of the whole run, as the card alone prints them.
  std::string alone;
  for (std::size_t at = 0; at < recorded.out.size();) {
    const std::size_t end = recorded.out.find('\n', at);
    const std::string line = recorded.out.substr(at, end - at + 1);
    // Lines of the other card are passed over. The prefix "device=/dev/ipu0 " is 17 characters
    // long, and dropping it gives the line as a run on that card alone prints it. The newline was
    // kept by the + 1 in the length, so the lines join up again unchanged.
    if (line.starts_with("device=/dev/ipu0 ")) alone += line.substr(17);
    at = end + 1;
  }
  EXPECT_EQ(passing.out, alone);
  EXPECT_TRUE(passing.out.ends_with("tiles=1472 trapped=1472\n")) << passing.out;

  const Outcome failing = run_program(
      "breakcheck-replay", {(dir / "ipu1.rec").string(), config_.string(), sdk_.string()});
  EXPECT_EQ(failing.status, 1);
  EXPECT_TRUE(failing.err.starts_with("Error: 1 of 1472 tiles did not trap with TEXCPT_PBRK0\n"))
      << failing.err;
}

// --- The recording played to the card ----------------------------------------------

TEST_F(Replay, TheCardAnswersAGoodRecordingOfItselfReadForRead) {
  const fs::path good = recordings() / "good.rec";
  const Outcome outcome = run_program(
      "breakcheck-sim", {"--check-recording", good.string(), config_.string(), sdk_.string()});
  // This is the baseline for the edited recordings below: an unedited one gives status 0 and no
  // differences, so what is reported there comes from the edits.
  EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  EXPECT_TRUE(outcome.out.starts_with("the card answers all ")) << outcome.out;
  EXPECT_TRUE(outcome.out.ends_with(" reads as recorded\n")) << outcome.out;
  EXPECT_EQ(outcome.err, "");
}

TEST_F(Replay, EveryEditedRegisterAnswerIsReported) {
  std::string text = text_of(recordings() / "good.rec");
  // Answers the host reads and discards, so that it still walks the recorded
  // run: the guard's read-back of the CCSR, and a mark's read-back.
  struct Edit {
    std::string line;
    int occurrence;
    std::string edited;
    std::string card;
  };
  const std::vector<Edit> edits{
      {"read 0x2000 -> 0x201", 1, "read 0x2000 -> 0x0", "0x201"},
      {"read 0x302c -> 0x1", 3, "read 0x302c -> 0x5", "0x1"},
      {"read 0x2000 -> 0x603", 3, "read 0x2000 -> 0xffffffff", "0x603"},
  };
  std::vector<std::size_t> lines;
  // The edits are made one after the other on the same text. An edit replaces one line by one
  // line, so the numbers already collected stay right, and no edited line equals a line searched
  // for later, so the occurrences still count correctly.
  for (const Edit& e : edits) {
    const std::size_t line = line_number(text, e.line, e.occurrence);
    ASSERT_NE(line, 0u) << e.line;
    lines.push_back(line);
    std::size_t at = 0;
    for (std::size_t n = 1; n < line; ++n) at = text.find('\n', at) + 1;
    text.replace(at, e.line.size(), e.edited);
  }
  const fs::path edited = dir_ / "edited.rec";
  write_text(edited, text);

  const Outcome outcome = run_program(
      "breakcheck-sim", {"--check-recording", edited.string(), config_.string(), sdk_.string()});
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  std::string expected;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const std::string request = edits[i].edited.substr(0, edits[i].edited.find(" -> "));
    // The + 4 steps over " -> ". The edit "read 0x302c -> 0x5" gives the request "read 0x302c" and
    // the value "0x5", and its report ends in "the card answered 0x1".
    const std::string value = edits[i].edited.substr(edits[i].edited.find(" -> ") + 4);
    expected += fmt::format("recording line {}: {} -> {}, the card answered {}\n", lines[i],
                            request, value, edits[i].card);
  }
  // The reports must come first and in the order of the recording, which is also the order of the
  // edits. The summary comes after them, and its count of 3 shows that no unedited read was
  // reported.
  EXPECT_TRUE(outcome.out.starts_with(expected)) << outcome.out;
  EXPECT_NE(outcome.out.find("the card answers 3 of "), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.err, "");
}

TEST_F(Replay, AFoldedPollTheCardAnswersSoonerIsOneLineWithItsRounds) {
  // The missing acknowledgement played to a card that acknowledges: every
  // round of the folded poll but none of the others differs.
  const Recording recording = load("missing-ack");
  ipu_sim::SimulatedC600 card;
  // With a card given, the host still gets the recorded answers and the card's are only compared
  // with them. That is why there is no divergence: the host keeps polling on the recorded 0x1
  // although the card already answers 0x0.
  const ipu_replay::ReplayResult result = ipu_replay::replay(recording, arguments(), &card);
  EXPECT_FALSE(result.divergence.has_value()) << result.divergence->message;
  ASSERT_FALSE(result.differences.empty());
  const ipu_replay::Difference& poll = result.differences.front();
  EXPECT_EQ(poll.call, "read 0x302c");
  EXPECT_EQ(poll.recorded, "0x1");
  EXPECT_EQ(poll.card, "0x0");
  EXPECT_GT(poll.rounds, 1000u);
  EXPECT_EQ(poll.differing, poll.rounds);
  // The argument {0} is used twice because all rounds differ. A poll of 2000 rounds would end in
  // "(2000 of 2000 rounds differ, from round 1)".
  EXPECT_TRUE(poll.display().ends_with(
      fmt::format("({0} of {0} rounds differ, from round 1)", poll.rounds)))
      << poll.display();
}

// Every call of the recording reaches the card, failed ones included, and a
// difference shows what the card answered.
TEST_F(Replay, FailedBufferCallsArePlayedToTheCardAndItsAnswerShown) {
  struct Case {
    const char* fault;
    int status;            // of the recorded run
    const char* call;      // the start of the differing call
    const char* recorded;  // its recorded result
    const char* answered;  // what a card without the fault answers
  };
  // A failed mapping ends the recorded run with status 1, while failures of the other two calls
  // leave it at 0. The errno values are those of the named errors: 12 for ENOMEM, 5 for EIO and 22
  // for EINVAL.
  const Case cases[] = {
      {"map-anonymous-fails=ENOMEM", 1, "map-anonymous ", "failed errno=12", "mapped"},
      {"unmap-anonymous-fails=EIO", 0, "unmap-anonymous ", "-1 errno=5", "0"},
      {"advise-anonymous-fails=EINVAL", 0, "advise-anonymous ", "-1 errno=22", "0"},
  };
  for (const Case& c : cases) {
    const fs::path file = dir_ / "faulted.rec";
    const Outcome recorded =
        run_program("breakcheck-sim", {"--fault", c.fault, "--record", file.string(),
                                       config_.string(), sdk_.string()});
    EXPECT_EQ(recorded.status, c.status) << c.fault << recorded.err;
    auto recording = ipu_recording::read_recording(file);
    ASSERT_TRUE(recording.has_value()) << recording.error().display();
    // A new card without the fault is used for each case, so the mappings counted at the end
    // belong to this case. The first case is the delicate one: the host was told the mapping
    // failed and will not unmap it, yet the card did map, so the replay has to give that memory
    // back.
    ipu_sim::SimulatedC600 card;
    const ipu_replay::ReplayResult result = ipu_replay::replay(*recording, arguments(), &card);
    EXPECT_FALSE(result.divergence.has_value()) << c.fault << result.divergence->message;
    // Other calls may differ as well, so the test looks for the first difference of the right kind
    // instead of taking the front of the list.
    const auto found =
        std::find_if(result.differences.begin(), result.differences.end(),
                     [&](const ipu_replay::Difference& d) { return d.call.starts_with(c.call); });
    ASSERT_NE(found, result.differences.end()) << c.fault;
    EXPECT_EQ(found->recorded, c.recorded) << c.fault;
    EXPECT_EQ(found->card, c.answered) << c.fault;
    // The card lent nothing it did not get back.
    EXPECT_EQ(card.release().anonymous_mappings, 0u) << c.fault;
  }
}

// A recording of a card the simulated set lacks is one error, not a list of
// every call.
TEST_F(Replay, ARecordingOfACardTheSetLacksNamesTheCardsItNeeds) {
  const fs::path file = dir_ / "ipu2.rec";
  const Outcome recorded =
      run_program("breakcheck-sim", {"--cards", "3", "--device", "/dev/ipu2", "--record",
                                     file.string(), config_.string(), sdk_.string()});
  // The rest of the test needs this recording, so a failure here ends it.
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  const Outcome fewer = run_program(
      "breakcheck-sim", {"--check-recording", file.string(), config_.string(), sdk_.string()});
  // Status 2 keeps a check that could not be made apart from status 1, which reports answers that
  // differ. Cards are numbered from 0, so /dev/ipu2 needs three of them, and that is the number
  // the message suggests.
  EXPECT_EQ(fewer.status, 2);
  EXPECT_EQ(fewer.out, "");
  EXPECT_EQ(fewer.err,
            "breakcheck-sim: the recording opens /dev/ipu2, a card this run does not have; "
            "check it with --cards 3\n");
  // The same file with the suggested option passes, which shows that the number of cards was the
  // sole obstacle.
  const Outcome enough =
      run_program("breakcheck-sim", {"--cards", "3", "--check-recording", file.string(),
                                     config_.string(), sdk_.string()});
  EXPECT_EQ(enough.status, 0) << enough.out << enough.err;
  EXPECT_TRUE(enough.out.starts_with("the card answers all ")) << enough.out;
}

}  // namespace
