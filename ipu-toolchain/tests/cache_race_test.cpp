// Test that a user who can rename the directories above a fallback kernel
// cache root cannot make root's runs use an object of theirs, nor make root
// leave anything in their directories. While root compiles again and again
// (hits on one entry and misses on fresh ones), another user swaps root's
// cache directory with directories and links of their own, as fast as
// renameat2(RENAME_EXCHANGE) goes: a complete cache whose entries, for every
// key root asks for, hold an object of theirs; a link to it; and an empty
// directory. Every run must come back with the right object (from root's
// cache or from a private compile), a clean run afterwards must be a hit on
// the right object, and the other user's directories must hold exactly what
// they put there. Two places are attacked: a cache directory below a
// directory the other user owns, and the fallback below a world-writable
// temporary directory without its sticky bit.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/fs.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_sdk.hpp"
#include "ipu_elf_test/object_builder.hpp"
#include "ipu_toolchain/toolchain.hpp"
#include "support/file.hpp"

namespace {

namespace fs = std::filesystem;
using ipu_elf::Toolchain;
using ipu_elf_tests::FakeSdk;
using ipu_elf_tests::ScopedEnvironment;
using Strings = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

constexpr uid_t other_user = 65534;
// Root's runs per place: half of them hits on one entry, half misses.
constexpr int kRuns = 60;

Bytes object_with(const std::string& symbol) {
  ipu_elf_test::ObjectBuilder builder;
  const auto text =
      builder.add_section({.name = ".text", .contents = std::vector<std::uint8_t>(8, 0)});
  builder.add_symbol({.name = symbol, .shndx = text, .type = ipu_elf_test::kFunc, .size = 8});
  return builder.build();
}

void write(const fs::path& path, const Bytes& bytes) {
  ASSERT_TRUE(support::write_file(path, bytes).has_value()) << path;
}

void chown_tree(const fs::path& path, uid_t user) {
  ASSERT_EQ(::lchown(path.c_str(), user, user), 0) << path;
  if (fs::is_symlink(path) || !fs::is_directory(path)) return;
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0) << entry.path();
  }
}

// Everything below `directory`, as "name uid", sorted.
Strings inventory(const fs::path& directory) {
  Strings out;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    struct stat info {};
    ::lstat(entry.path().c_str(), &info);
    out.push_back(
        fmt::format("{} {}", fs::relative(entry.path(), directory).string(), info.st_uid));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Another user swapping `target` in `directory` with each of `partners` in
// turn, back and forth, until told to stop; every swap is undone before it
// stops, so the names end as they began.
class Swapper {
 public:
  Swapper(const fs::path& directory, std::string target, Strings partners) {
    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(gate[1]);
      if (::setgid(other_user) != 0 || ::setuid(other_user) != 0) std::_Exit(10);
      const int at = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (at < 0) std::_Exit(11);
      const auto exchange = [&](const std::string& partner) {
        return ::syscall(SYS_renameat2, at, target.c_str(), at, partner.c_str(), RENAME_EXCHANGE) ==
               0;
      };
      long swaps = 0;
      pollfd stop{.fd = gate[0], .events = POLLIN, .revents = 0};
      while (::poll(&stop, 1, 0) == 0) {
        for (const std::string& partner : partners) {
          if (!exchange(partner)) std::_Exit(12);
          if (!exchange(partner)) std::_Exit(13);
          swaps += 2;
        }
      }
      std::_Exit(swaps > 0 ? 0 : 14);
    }
    ::close(gate[0]);
    stop_ = gate[1];
  }
  ~Swapper() { (void)stop(); }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }

  // The other user's exit status: 0 when it swapped and put everything back.
  int stop() {
    if (pid_ <= 0) return -1;
    ::close(stop_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
};

// One place to attack: how the cache root is chosen, which directory the
// other user may rename in, and what of root's is there beforehand.
struct Place {
  const char* what;
  // Sets the environment and makes root's directories; returns the
  // directory the other user swaps in and the name of root's directory there.
  std::function<std::pair<fs::path, std::string>(const fs::path& base, ScopedEnvironment&)> setup;
  // The other user's cache, placed as root's directory would be, for a root
  // below it at `root_below` (empty: it is the root).
  fs::path root_below;
  // Whether the swapped-in directory changes hands once root's cache is
  // there (otherwise everybody may write it already).
  bool given_away;

  friend void PrintTo(const Place& place, std::ostream* out) { *out << place.what; }
};

class CacheRace : public ::testing::TestWithParam<Place> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the other user needs root to be made";
    sdk_.set_object(genuine_);
    source_ = sdk_.write("kernel.S", "start:\n  halt\n");
    // The other user must reach the directories it attacks.
    fs::permissions(sdk_.root(), fs::perms(0755));
  }

  Strings options(int run) const {
    if (run % 2 == 0) return {};
    return {fmt::format("-DRUN={}", run)};
  }

  FakeSdk sdk_;
  ScopedEnvironment environment_;
  Toolchain toolchain_ = Toolchain::from_sdk(sdk_.sdk());
  fs::path source_;
  const Bytes genuine_ = object_with("kernel_main");
  const Bytes planted_ = object_with("planted_by_another_user");
};

TEST_P(CacheRace, SwappingDirectoriesAboveTheRootNeverHandsRootAnotherUsersObject) {
  const Place& place = GetParam();
  environment_.unset("IPU_KERNEL_CACHE");
  const auto [attacked, target] = place.setup(sdk_.root(), environment_);
  ASSERT_FALSE(HasFatalFailure());

  // Root's cache holds the entry of the hits.
  const auto first = toolchain_.compile(source_, "static_runtime", {});
  ASSERT_TRUE(first.has_value()) << support::report(first.error());
  ASSERT_EQ(first->scratch, nullptr) << "root's own cache is used before the attack";
  const fs::path root = first->gp.parent_path().parent_path();
  if (place.given_away) {
    ASSERT_EQ(::chown(attacked.c_str(), other_user, other_user), 0);
  }

  // The other user's cache holds an object of theirs for every key root
  // will ask for; a link leads to it; an empty directory holds nothing.
  const fs::path evil = attacked / "evil";
  const fs::path evil_root = evil / place.root_below;
  for (int run = 0; run < kRuns; ++run) {
    const auto artifact = toolchain_.cached_artifact(source_, options(run));
    ASSERT_TRUE(artifact.has_value());
    const fs::path entry = evil_root / artifact->gp.parent_path().filename();
    fs::create_directories(entry);
    write(entry / "kernel.gp", {'G', 'P'});
    write(entry / "kernel.o", planted_);
    write(entry / "kernel.json", {'{', '}'});
  }
  fs::create_directory(attacked / "bare");
  fs::create_directory_symlink("evil", attacked / "trap");
  for (const char* name : {"evil", "bare", "trap"}) chown_tree(attacked / name, other_user);
  const Strings theirs = inventory(attacked / "evil");

  Swapper swapper(attacked, target, {"evil", "trap", "bare"});
  ASSERT_TRUE(swapper.started());
  int private_runs = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(fmt::format("run {}", run));
    const auto entry = toolchain_.cached_artifact(source_, options(run));
    ASSERT_TRUE(entry.has_value());
    const auto compiled = toolchain_.compile_entry(*entry, source_, "static_runtime", options(run));
    ASSERT_TRUE(compiled.has_value()) << support::report(compiled.error());
    ASSERT_EQ(compiled->object, genuine_) << "another user's object was used";
    if (compiled->artifact.scratch != nullptr) ++private_runs;
  }
  ASSERT_EQ(swapper.stop(), 0) << "the other user's swaps did not run through";
  RecordProperty("private_runs", private_runs);

  // Afterwards a clean run is a hit on root's entry, with the right object.
  const std::size_t calls = sdk_.calls().size();
  const auto entry = toolchain_.cached_artifact(source_, {});
  ASSERT_TRUE(entry.has_value());
  const auto clean = toolchain_.compile_entry(*entry, source_, "static_runtime", {});
  ASSERT_TRUE(clean.has_value()) << support::report(clean.error());
  EXPECT_EQ(clean->artifact.scratch, nullptr);
  EXPECT_EQ(clean->object, genuine_);
  EXPECT_EQ(sdk_.calls().size(), calls);

  // The other user's directories hold what they put there and nothing of
  // root's; root's cache holds entries and no staging directory.
  EXPECT_EQ(inventory(attacked / "evil"), theirs);
  EXPECT_TRUE(fs::is_empty(attacked / "bare"));
  Strings names;
  for (const auto& child : fs::directory_iterator(attacked)) {
    names.push_back(child.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  Strings expected{"bare", "evil", target, "trap"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  for (const auto& child : fs::directory_iterator(root)) {
    EXPECT_EQ(child.path().filename().string().size(), 64u) << child.path();
  }
  for (int run = 0; run < kRuns; ++run) {
    const auto artifact = toolchain_.cached_artifact(source_, options(run));
    ASSERT_TRUE(artifact.has_value());
    const auto object = support::read_file(
        evil_root / artifact->gp.parent_path().filename() / "kernel.o", support::input_limit);
    ASSERT_TRUE(object.has_value());
    EXPECT_EQ(*object, planted_);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Places, CacheRace,
    ::testing::Values(
        // XDG_CACHE_HOME in a directory the other user owns: root's cache
        // directory was made there before the directory changed hands.
        Place{"a cache directory in another user's directory",
              [](const fs::path& base, ScopedEnvironment& environment) {
                const fs::path home = base / "home";
                fs::create_directories(home / "cache");
                fs::permissions(home / "cache", fs::perms::owner_all);
                environment.set("XDG_CACHE_HOME", (home / "cache").string());
                environment.set("TMPDIR", base.string());
                return std::pair<fs::path, std::string>{home, "cache"};
              },
              "korvane/kernels", true},
        // The last fallback, below a temporary directory everybody can
        // write and nobody protected with the sticky bit.
        Place{"the fallback in a world-writable temporary directory without its sticky bit",
              [](const fs::path& base, ScopedEnvironment& environment) {
                const fs::path tmp = base / "tmp";
                fs::create_directories(tmp / "korvane-kernels");
                fs::permissions(tmp, fs::perms::all);
                fs::permissions(tmp / "korvane-kernels", fs::perms::owner_all);
                environment.unset("XDG_CACHE_HOME");
                environment.unset("HOME");
                environment.set("TMPDIR", tmp.string());
                return std::pair<fs::path, std::string>{tmp, "korvane-kernels"};
              },
              "", false}),
    [](const ::testing::TestParamInfo<Place>& info) {
      return info.index == 0 ? std::string("OtherUsersDirectory")
                             : std::string("WorldWritableTmpdir");
    });

}  // namespace
