// Test that processes sharing one kernel cache entry never see a torn file.
// Each round starts several helper processes at the same instant on one
// cache root; each compiles device/static_runtime.S with the substitute SDK
// through Toolchain::compile, then inspects and links the object it was
// handed and reports the digests of the entry's three files. Every helper of
// every round must succeed with the digests of a compile made alone, and the
// entry must hold exactly its three files afterwards, with no temporaries
// left behind. The rounds start from an empty root, from an entry whose
// object was truncated or whose metadata is missing (everyone recompiles
// while late starters may already hit), and from a complete entry.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/file.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kProcesses = 8;
constexpr int kRepetitions = 6;

fs::path sdk_root() {
  const char* build = std::getenv("IPU_BUILD_DIR");
  return fs::path(build != nullptr ? build : "build") / "sdk";
}

const fs::path kSource = "device/static_runtime.S";

struct Outcome {
  int status = -1;  // wait status
  std::string out;
  std::string err;
};

std::string read_text(const fs::path& path) {
  const auto bytes = support::read_file(path, support::input_limit);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<unreadable>");
}

// Runs `count` helpers on the cache `root`, released together once all have
// started: they block reading standard input until its write end closes.
std::vector<Outcome> race(const fs::path& root, const fs::path& scratch, int count) {
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (std::strncmp(*variable, "IPU_KERNEL_CACHE=", 17) != 0) environment.emplace_back(*variable);
  }
  environment.push_back("IPU_KERNEL_CACHE=" + root.string());
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);

  std::string helper = IPU_CACHE_HELPER;
  std::string sdk = sdk_root().string();
  std::string source = kSource.string();
  char* argv[] = {helper.data(), sdk.data(), source.data(), nullptr};

  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  std::vector<pid_t> children;
  std::vector<fs::path> outs;
  std::vector<fs::path> errs;
  for (int i = 0; i < count; ++i) {
    outs.push_back(scratch / fmt::format("helper{}.out", i));
    errs.push_back(scratch / fmt::format("helper{}.err", i));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, gate[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outs.back().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errs.back().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      ADD_FAILURE() << "posix_spawn " << helper << ": " << std::strerror(spawned);
      break;
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // the start signal

  std::vector<Outcome> outcomes;
  for (std::size_t i = 0; i < children.size(); ++i) {
    Outcome outcome;
    while (::waitpid(children[i], &outcome.status, 0) < 0 && errno == EINTR) {
    }
    outcome.out = read_text(outs[i]);
    outcome.err = read_text(errs[i]);
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

std::vector<std::string> listing(const fs::path& directory) {
  std::vector<std::string> names;
  std::error_code code;
  for (const auto& entry : fs::directory_iterator(directory, code)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class CacheConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(sdk_root() / "bin" / "popc")) GTEST_SKIP() << "the substitute SDK is not built";
    scratch_ =
        fs::temp_directory_path() / fmt::format("ipu-toolchain-cache-concurrency-{}", ::getpid());
    fs::remove_all(scratch_);
    fs::create_directories(scratch_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }

  fs::path scratch_;
};

struct RoundKind {
  const char* name;
  // Prepares the round's root; `entry` is the entry a lone compile filled,
  // or empty when the round starts from an empty root.
  std::function<void(const fs::path& entry)> damage;
  bool prefill;
};

TEST_F(CacheConcurrency, NoProcessSeesATornEntryFile) {
  // The digests of a compile made alone, the only acceptable answer.
  const fs::path reference_root = scratch_ / "reference";
  const auto alone = race(reference_root, scratch_, 1);
  ASSERT_EQ(alone.size(), 1u);
  ASSERT_TRUE(WIFEXITED(alone[0].status) && WEXITSTATUS(alone[0].status) == 0) << alone[0].err;
  const std::string expected = alone[0].out;
  ASSERT_TRUE(expected.starts_with("gp=")) << expected;

  const std::vector<RoundKind> kinds = {
      {"empty root", [](const fs::path&) {}, false},
      {"truncated object", [](const fs::path& entry) { fs::resize_file(entry / "kernel.o", 100); },
       true},
      {"missing metadata", [](const fs::path& entry) { fs::remove(entry / "kernel.json"); }, true},
      {"complete entry", [](const fs::path&) {}, true},
  };
  const std::vector<std::string> entry_files = {"kernel.gp", "kernel.json", "kernel.o"};

  for (int repetition = 0; repetition < kRepetitions; ++repetition) {
    for (const RoundKind& kind : kinds) {
      SCOPED_TRACE(fmt::format("{}, repetition {}", kind.name, repetition));
      const fs::path root = scratch_ / fmt::format("root-{}-{}", repetition, kind.name);
      if (kind.prefill) {
        const auto filled = race(root, scratch_, 1);
        ASSERT_EQ(filled.size(), 1u);
        ASSERT_EQ(filled[0].out, expected) << filled[0].err;
        const auto entries = listing(root);
        ASSERT_EQ(entries.size(), 1u);
        kind.damage(root / entries[0]);
      }

      const auto outcomes = race(root, scratch_, kProcesses);
      ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(kProcesses));
      for (const Outcome& outcome : outcomes) {
        EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
            << "wait status " << outcome.status << ": " << outcome.err;
        EXPECT_EQ(outcome.out, expected) << outcome.err;
      }
      const auto entries = listing(root);
      ASSERT_EQ(entries.size(), 1u) << "one entry for one source, target, option list and SDK";
      EXPECT_EQ(listing(root / entries[0]), entry_files) << "no temporary file left behind";
      fs::remove_all(root);
    }
  }
}

}  // namespace
