// Test the kernel compile against a scripted SDK: the exact processes of a
// miss, none on a hit, recompiling over a damaged entry, the failure texts a
// user sees, and that entry files appear only when complete.

#include <sys/stat.h>

#include <csignal>
#include <regex>

#include <gtest/gtest.h>

#include "fake_sdk.hpp"
#include "ipu_elf_test/object_builder.hpp"
#include "ipu_toolchain/toolchain.hpp"
#include "support/file.hpp"
#include "support/log.hpp"

namespace {

using ipu_elf::ElfError;
using ipu_elf::KernelArtifact;
using ipu_elf::Toolchain;
using ipu_elf_tests::FakeSdk;
using ipu_elf_tests::ScopedEnvironment;
using ipu_elf_tests::ToolCall;
using Strings = std::vector<std::string>;

// Builds the smallest object the tests need: one four-byte .text section and one function symbol
// in it. The machine number decides how the toolchain judges it: 248 passes inspection, while 40
// (0x28) is refused as not being an IPU tile object.
std::vector<std::uint8_t> object_of_machine(std::uint16_t machine) {
  ipu_elf_test::ObjectBuilder builder;
  builder.machine(machine);
  const auto text = builder.add_section({.name = ".text", .contents = {0x45, 0, 0, 0}});
  builder.add_symbol({.name = "korvane_static_start", .shndx = text, .type = ipu_elf_test::kFunc});
  return builder.build();
}

// Directory iteration has no defined order, so the names are sorted to allow comparison with a
// literal list. Names with a leading dot are kept, which the tool failure test relies on. A
// missing directory throws instead of giving an empty list.
Strings entry_files(const std::filesystem::path& entry) {
  Strings names;
  for (const auto& file : std::filesystem::directory_iterator(entry)) {
    names.push_back(file.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class Compile : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture, so each test starts with an empty cache and an empty
  // call log. The cache variable must be set before the first compile, or the artifacts would go
  // somewhere other than the temporary directory.
  void SetUp() override {
    environment_.set("IPU_KERNEL_CACHE", sdk_.cache().string());
    sdk_.set_object(object_);
    source_ = sdk_.write("device/static_runtime.S", "korvane_static_start:\n  halt\n");
  }

  std::expected<KernelArtifact, ElfError> compile(const Strings& options = {}) const {
    return toolchain_.compile(source_, "static_runtime", options);
  }

  // The three calls of a miss, given the staged kernel.gp they all name.
  std::vector<ToolCall> expected_calls(const Strings& popc_args,
                                       const std::string& staged_gp) const {
    // The staged path goes last on popc's command line, which is why the tests can recover it with
    // arguments.back() from the recorded call.
    Strings popc = popc_args;
    popc.push_back(source_.string());
    popc.push_back("-o");
    popc.push_back(staged_gp);
    return {
        {"popc", popc},
        {"pop-objdump", {"extract", "ipu21", staged_gp}},
        {"pop-objdump", {"metadata", "ipu21", staged_gp}},
    };
  }

  // Declaration order matters here. toolchain_ is initialised from sdk_, so sdk_ must come first;
  // and as members are destroyed in reverse, environment_ restores the cache variable before sdk_
  // deletes the directory it points to.
  FakeSdk sdk_;
  ScopedEnvironment environment_;
  Toolchain toolchain_ = Toolchain::from_sdk(sdk_.sdk());
  std::vector<std::uint8_t> object_ = object_of_machine(248);
  std::filesystem::path source_;
};

TEST_F(Compile, MissRunsTheThreeToolsAndFillsTheEntry) {
  // The capture has to exist before compile() runs, since the events checked at the end are logged
  // during that call.
  const support::log::Capture capture;
  const auto artifact = compile();
  ASSERT_TRUE(artifact.has_value()) << artifact.error().display();

  const std::vector<ToolCall> calls = sdk_.calls();
  ASSERT_EQ(calls.size(), 3u);
  // The tools work in a staging directory of ours, reached through the
  // descriptor they inherit, that becomes the entry once all three files are
  // complete; popc's output keeps its name, as the compiler may judge its
  // output format by the extension.
  const std::string output = calls[0].arguments.back();
  // The descriptor number differs between runs, so the path is matched by pattern first. The
  // recorded path is then fed into expected_calls, which proves that popc, extract and metadata
  // were given the same staged file.
  EXPECT_TRUE(std::regex_match(output, std::regex("/proc/self/fd/[0-9]+/kernel\\.gp"))) << output;
  EXPECT_EQ(calls, expected_calls({"--target", "ipu21", "-O2"}, output));

  // Comparing the full listing also shows that no staging leftovers were moved into the entry
  // along with the three files.
  EXPECT_EQ(entry_files(artifact->gp.parent_path()),
            (Strings{"kernel.gp", "kernel.json", "kernel.o"}));
  EXPECT_EQ(support::read_file(artifact->object, support::input_limit).value(), object_);
  const auto gp = support::read_file(artifact->gp, support::input_limit).value();
  EXPECT_EQ(std::string(gp.begin(), gp.end()), "GP container");
  // The newline at the end comes from the echo in the scripted pop-objdump: standard output is
  // stored as it was written, not trimmed or reformatted.
  const auto json = support::read_file(artifact->metadata, support::input_limit).value();
  EXPECT_EQ(std::string(json.begin(), json.end()), "{\"sections\": []}\n");

  const auto& events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, support::log::Level::Info);
  EXPECT_EQ(events[0].message, "compiling kernel");
  EXPECT_EQ(events[0].fields, (std::vector<support::log::Field>{{"source", source_.string()},
                                                                {"name", "static_runtime"},
                                                                {"target", "ipu21"}}));
  // The closing event names the files by their final paths in the entry, not by the staging path
  // that the tools saw.
  EXPECT_EQ(events[1].level, support::log::Level::Info);
  EXPECT_EQ(events[1].message, "kernel artifact created");
  EXPECT_EQ(events[1].fields,
            (std::vector<support::log::Field>{{"object", artifact->object.string()},
                                              {"metadata", artifact->metadata.string()}}));
}

TEST_F(Compile, OptimisationOptionsReplaceTheImplicitLevel) {
  struct Case {
    Strings options;
    Strings popc_args;
  };
  // An option starting with a capital -O suppresses the default -O2 wherever it stands: {"-g",
  // "-Ofast"} is passed on unchanged. The match is case sensitive, so "-ofoo" does not count and
  // the result is -O2 followed by -ofoo.
  const Case cases[] = {
      {{"-O3", "-g"}, {"--target", "ipu21", "-O3", "-g"}},
      {{"-Os"}, {"--target", "ipu21", "-Os"}},
      {{"-g", "-Ofast"}, {"--target", "ipu21", "-g", "-Ofast"}},
      {{"-ofoo"}, {"--target", "ipu21", "-O2", "-ofoo"}},
  };
  // The call log keeps growing across the cases, so seen is the index of the next popc call: 0, 3,
  // 6, then 9. Each case must add three calls, which also shows that different options lead to
  // different cache entries; a shared entry would be a hit and add none.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.popc_args.back());
    const auto artifact = compile(c.options);
    ASSERT_TRUE(artifact.has_value()) << artifact.error().display();
    const std::vector<ToolCall> calls = sdk_.calls();
    ASSERT_EQ(calls.size(), seen + 3);
    Strings expected = c.popc_args;
    // The staged path is copied from the recorded call because it can't be known in advance. What
    // this checks is the order: options first, then the source, then -o and its file.
    expected.insert(expected.end(), {source_.string(), "-o", calls[seen].arguments.back()});
    EXPECT_EQ(calls[seen].arguments, expected);
    seen = calls.size();
  }
}

TEST_F(Compile, HitStartsNoProcess) {
  const auto first = compile();
  ASSERT_TRUE(first.has_value()) << first.error().display();
  // Tools that can no longer start would fail any run; permissions are not
  // part of a tool's identity, so the entry stays the same.
  std::filesystem::permissions(toolchain_.popc, std::filesystem::perms::none);
  std::filesystem::permissions(toolchain_.pop_objdump, std::filesystem::perms::none);

  // Started after the first compile so that the events of the miss are not captured and a single
  // debug event is expected.
  const support::log::Capture capture;
  const auto second = compile();
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(*second, *first);
  // Three is the total since the fixture was set up, all from the first compile, so the second one
  // added nothing.
  EXPECT_EQ(sdk_.calls().size(), 3u);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].level, support::log::Level::Debug);
  EXPECT_EQ(capture.events()[0].message, "using cached kernel artifact");
  EXPECT_EQ(
      capture.events()[0].fields,
      (std::vector<support::log::Field>{{"source", source_.string()}, {"name", "static_runtime"}}));
}

// The entry named beforehand is compiled into on a miss and reused on a hit,
// with the same events as compile(); both times the object's bytes come back.
TEST_F(Compile, CompileEntryHandsBackTheObjectOnAMissAndOnAHit) {
  // Naming the entry runs no tool: the miss below still ends with a total of three calls.
  const auto entry = toolchain_.cached_artifact(source_, {});
  ASSERT_TRUE(entry.has_value()) << entry.error().display();
  struct Case {
    const char* what;
    std::size_t calls_after;
    const char* message;
  };
  // The order of the cases is essential, because the first fills the entry that the second finds.
  // calls_after is a running total, so 3 in both rows means three calls for the miss and none for
  // the hit.
  const Case cases[] = {
      {"miss", 3, "compiling kernel"},
      {"hit", 3, "using cached kernel artifact"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const support::log::Capture capture;
    const auto compiled = toolchain_.compile_entry(*entry, source_, "static_runtime", {});
    ASSERT_TRUE(compiled.has_value()) << compiled.error().display();
    EXPECT_EQ(compiled->artifact, *entry);
    EXPECT_EQ(compiled->object, object_);
    EXPECT_EQ(sdk_.calls().size(), c.calls_after);
    // Just the first event is compared, since a miss logs a further one when the artifact is
    // finished. The assertion guards the index below it.
    ASSERT_FALSE(capture.events().empty());
    EXPECT_EQ(capture.events()[0].message, c.message);
  }
  const auto again = compile();
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(*again, *entry);
}

TEST_F(Compile, DamagedEntryIsCompiledAgain) {
  struct Case {
    const char* what;
    std::function<void(const KernelArtifact&)> damage;
  };
  // The cases share one entry and damage it in turn, so each relies on the previous compile having
  // repaired it. The directory case comes last because its compile fails and leaves the entry
  // without an object. The 30 bytes kept by the first case are fewer than an ELF header takes, 52
  // or 64 bytes.
  const Case cases[] = {
      {"truncated object",
       [](const KernelArtifact& a) { std::filesystem::resize_file(a.object, 30); }},
      {"object of the wrong machine",
       [](const KernelArtifact& a) {
         // This object is well formed and readable, so it is caught by the machine check and not
         // by a parse failure. If the write fails, ASSERT_TRUE leaves just this lambda, not the
         // test.
         ASSERT_TRUE(support::write_file(a.object, object_of_machine(40)));
       }},
      {"metadata missing", [](const KernelArtifact& a) { std::filesystem::remove(a.metadata); }},
      {"gp missing", [](const KernelArtifact& a) { std::filesystem::remove(a.gp); }},
      {"object is a directory",
       [](const KernelArtifact& a) {
         // create_directory can't replace a regular file, so the object has to go first.
         std::filesystem::remove(a.object);
         std::filesystem::create_directory(a.object);
       }},
  };
  const auto first = compile();
  ASSERT_TRUE(first.has_value()) << first.error().display();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage(*first);
    // Taken after the damage and right before the compile. The later check for before + 3 shows
    // that losing a single file, such as the metadata, reruns the whole chain and not just the
    // step that produced it.
    const std::size_t before = sdk_.calls().size();
    const auto again = compile();
    // Checked after the compile, so it also establishes that the directory is still in place. It
    // identifies the last case without a separate flag in the table.
    if (std::filesystem::is_directory(first->object)) {
      // rename cannot replace a directory with a file: the compile says so.
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().kind(), ElfError::Kind::Io);
      std::filesystem::remove(first->object);
      continue;
    }
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ(sdk_.calls().size(), before + 3);
    EXPECT_EQ(support::read_file(again->object, support::input_limit).value(), object_);
    EXPECT_TRUE(again->inspect().has_value());
  }
}

TEST_F(Compile, ToolFailuresShowTheToolAndHowItEnded) {
  struct Case {
    const char* mode;
    int code;  // exit code, or 0 to be killed
    int signal;
    const char* report;
  };
  const Case cases[] = {
      {"popc", 2, 0, "tool failed: popc exited with exit status: 2"},
      {"popc", 1, 0, "tool failed: popc exited with exit status: 1"},
      {"extract", 0, SIGKILL, "tool failed: pop-objdump extract exited with signal: 9 (SIGKILL)"},
      {"metadata", 3, 0, "tool failed: pop-objdump metadata exited with exit status: 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    // Each case needs its own SDK, because the files that make a tool fail stay in force for later
    // runs. A popc failure left over from the first case would hide the extract and metadata
    // failures.
    const FakeSdk sdk;
    // Saves the fixture's cache path and puts it back at the end of each iteration. Being declared
    // after sdk, it is destroyed first.
    ScopedEnvironment environment;
    environment.set("IPU_KERNEL_CACHE", sdk.cache().string());
    sdk.set_object(object_);
    if (c.signal != 0) {
      sdk.kill_with(c.mode, c.signal);
    } else {
      sdk.exit_with(c.mode, c.code);
    }
    const std::filesystem::path source = sdk.write("k.S", "halt\n");
    const auto artifact = Toolchain::from_sdk(sdk.sdk()).compile(source, "k", Strings{});
    ASSERT_FALSE(artifact.has_value());
    EXPECT_EQ(artifact.error().kind(), ElfError::Kind::Tool);
    EXPECT_EQ(support::report(artifact.error()), c.report);
    // Files that were complete stay; nothing half-written is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(sdk.cache())) {
      for (const std::string& name : entry_files(entry.path())) {
        EXPECT_FALSE(name.starts_with(".")) << name;
      }
    }
  }
}

TEST_F(Compile, BadExtractedObjectFailsWithTheInspectionError) {
  // The tools themselves succeed here, as extract copies whatever object.o holds. The error
  // therefore comes from checking the extracted bytes; 40 is 0x28 in the message.
  sdk_.set_object(object_of_machine(40));
  const auto artifact = compile();
  ASSERT_FALSE(artifact.has_value());
  EXPECT_EQ(artifact.error().display(), "link error: ELF machine 0x28 is not an IPU tile object");

  std::vector<std::uint8_t> cut = object_;
  cut.resize(cut.size() / 2);
  sdk_.set_object(cut);
  const auto truncated = compile();
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().kind(), ElfError::Kind::Object);
}

TEST_F(Compile, OtherProcessesNeverSeeAnEntryFileBeingWritten) {
  const auto entry = toolchain_.cached_artifact(source_, {});
  ASSERT_TRUE(entry.has_value());
  // Without this, the script would measure the kernel.o beside its input, which is in the staging
  // directory. Watching the final path shows what another process would find in the entry during
  // the run.
  sdk_.watch(entry->object);
  const auto first = compile();
  ASSERT_TRUE(first.has_value());
  const std::vector<std::uint8_t> stale = object_of_machine(40);
  // A wrong-machine object makes the next compile treat the entry as damaged, so the tools run
  // again while a complete old file is in place.
  ASSERT_TRUE(support::write_file(first->object, stale));
  const auto again = compile();
  ASSERT_TRUE(again.has_value()) << again.error().display();
  // While extract and metadata ran, a new entry did not exist yet, and an
  // entry being repaired still held the whole previous kernel.o: the new
  // entry and the new file appeared by rename, complete.
  const std::string stale_size = std::to_string(stale.size());
  // Extract and metadata add one line each and popc adds none, so two compiles give four lines:
  // two for the new entry, then two for the repair.
  EXPECT_EQ(sdk_.seen(), (Strings{"none", "none", stale_size, stale_size}));
  EXPECT_EQ(support::read_file(again->object, support::input_limit).value(), object_);
}

TEST_F(Compile, SetupFailuresAreIoErrorsBeforeAnyToolRuns) {
  const auto missing = toolchain_.compile(sdk_.root() / "absent.S", "k", Strings{});
  ASSERT_FALSE(missing.has_value());
  // The source is named at the end of the chain.
  EXPECT_EQ(support::report(missing.error()),
            "I/O error: No such file or directory (os error 2)\n\nCaused by:\n"
            "    0: No such file or directory (os error 2)\n"
            "    1: runtime source " + (sdk_.root() / "absent.S").string());

  // from_sdk accepts a directory that does not exist; the failure surfaces in compile. The source
  // is a valid one, so the error can't come from there.
  const auto wrong_sdk =
      Toolchain::from_sdk(sdk_.root() / "nowhere").compile(source_, "k", Strings{});
  ASSERT_FALSE(wrong_sdk.has_value());
  EXPECT_EQ(wrong_sdk.error().kind(), ElfError::Kind::Io);

  // A cache root below a regular file cannot be created.
  const std::filesystem::path blocker = sdk_.write("blocker", "");
  environment_.set("IPU_KERNEL_CACHE", (blocker / "cache").string());
  const auto blocked = compile();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().display(), "I/O error: Not a directory (os error 20)");
  // Covers the three attempts above together. With no call recorded there is no log file, which
  // calls() reads as an empty list.
  EXPECT_TRUE(sdk_.calls().empty());
}

// Needs no fixture, as the artifact is put together by hand and no tool or cache takes part. It
// shows that inspect reads the object from disk when called and reports a failed read as an error
// value.
TEST(KernelArtifact, InspectOfMissingObjectIsAnIoError) {
  const KernelArtifact artifact{.gp = "/nonexistent/kernel.gp",
                                .object = "/nonexistent/kernel.o",
                                .metadata = "/nonexistent/kernel.json",
                                .scratch = nullptr};
  const auto summary = artifact.inspect();
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error().display(), "I/O error: No such file or directory (os error 2)");
}

}  // namespace
