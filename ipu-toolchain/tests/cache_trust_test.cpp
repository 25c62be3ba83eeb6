// Test which kernel cache entries are taken as hits when other users share
// the machine: a fallback root trusts only the current user's and root's
// entries that nobody else can write; a root named by IPU_KERNEL_CACHE trusts
// entries only their owner and the root's group can write; an untrusted or
// unwritable fallback root compiles privately, says why, and still succeeds.
// The tests run as root, so one of them forks a child that becomes a
// throw-away non-root user and sees root's entries as a normal user does.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_sdk.hpp"
#include "ipu_elf_test/object_builder.hpp"
#include "ipu_toolchain/toolchain.hpp"
#include "support/log.hpp"

namespace {

namespace fs = std::filesystem;
using ipu_elf::KernelArtifact;
using ipu_elf::Toolchain;
using ipu_elf_tests::FakeSdk;
using ipu_elf_tests::ScopedEnvironment;
using Strings = std::vector<std::string>;

// Users that exist on no machine's behalf: nobody, and the uid below it.
constexpr uid_t other_user = 65534;
constexpr uid_t third_user = 65533;

void chown_tree(const fs::path& path, uid_t user) {
  ASSERT_EQ(::chown(path.c_str(), user, user), 0) << path;
  if (!fs::is_directory(path)) return;
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0) << entry.path();
  }
}

class CacheTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the other users' files need root to be made";
    environment_.set("XDG_CACHE_HOME", (sdk_.root() / "xdg").string());
    environment_.unset("IPU_KERNEL_CACHE");
    environment_.set("TMPDIR", sdk_.root().string());
    sdk_.set_object(ipu_elf_test::minimal_tile_object());
    source_ = sdk_.write("kernel.S", "start:\n  halt\n");
    root_ = sdk_.root() / "xdg" / "korvane" / "kernels";
  }

  std::expected<KernelArtifact, ipu_elf::ElfError> compile(const Strings& options = {}) const {
    return toolchain_.compile(source_, "static_runtime", options);
  }

  fs::path entry() const {
    const auto artifact = toolchain_.cached_artifact(source_, {});
    return artifact ? artifact->gp.parent_path() : fs::path();
  }

  // A complete entry with a valid object, made as root.
  void plant_entry() const { ASSERT_TRUE(compile().has_value()); }

  // The warnings of a compile, as "root: reason".
  static Strings warnings(const support::log::Capture& capture) {
    Strings out;
    for (const auto& event : capture.events()) {
      if (event.level != support::log::Level::Warn) continue;
      EXPECT_EQ(event.message, "compiling without the kernel cache");
      std::string root;
      std::string reason;
      for (const auto& field : event.fields) {
        if (field.name == "root") root = field.value;
        if (field.name == "reason") reason = field.value;
      }
      out.push_back(root + ": " + reason);
    }
    return out;
  }

  // A compile that must succeed outside the cache: its files sit in a
  // private directory that goes with the artifact.
  void expect_private_compile(const std::string& warning) const {
    const std::size_t calls = sdk_.calls().size();
    support::log::Capture capture(support::log::Level::Warn);
    fs::path scratch;
    {
      const auto artifact = compile();
      ASSERT_TRUE(artifact.has_value()) << support::report(artifact.error());
      EXPECT_NE(artifact->scratch, nullptr);
      scratch = artifact->gp.parent_path();
      EXPECT_EQ(scratch.parent_path(), sdk_.root());
      EXPECT_TRUE(artifact->inspect().has_value());
      EXPECT_EQ(fs::status(scratch).permissions(), fs::perms::owner_all);
    }
    EXPECT_FALSE(fs::exists(scratch));
    EXPECT_EQ(sdk_.calls().size(), calls + 3);
    EXPECT_EQ(warnings(capture), Strings{warning});
  }

  // A compile that finds an entry file it may not trust in a directory it
  // does: not a hit, the entry is compiled again and the file replaced by
  // one of ours, without a warning.
  void expect_rebuilt_in_place(const fs::path& file) const {
    const std::size_t calls = sdk_.calls().size();
    support::log::Capture capture(support::log::Level::Warn);
    const auto artifact = compile();
    ASSERT_TRUE(artifact.has_value()) << support::report(artifact.error());
    EXPECT_EQ(artifact->scratch, nullptr);
    EXPECT_EQ(sdk_.calls().size(), calls + 3);
    EXPECT_EQ(warnings(capture), Strings{});
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_mode & (S_IWGRP | S_IWOTH), 0u) << file;
  }

  FakeSdk sdk_;
  ScopedEnvironment environment_;
  Toolchain toolchain_ = Toolchain::from_sdk(sdk_.sdk());
  fs::path source_;
  fs::path root_;
};

TEST_F(CacheTrust, AFallbackRootIsCreatedPrivateAndItsOwnEntriesHit) {
  const auto first = compile();
  ASSERT_TRUE(first.has_value()) << support::report(first.error());
  EXPECT_EQ(first->scratch, nullptr);
  for (const fs::path& directory : {root_.parent_path(), root_, entry()}) {
    EXPECT_EQ(fs::status(directory).permissions(), fs::perms::owner_all) << directory;
  }
  const std::size_t calls = sdk_.calls().size();
  ASSERT_TRUE(compile().has_value());
  EXPECT_EQ(sdk_.calls().size(), calls);  // a hit
}

TEST_F(CacheTrust, AFallbackRootOfAnotherUserIsNotUsed) {
  plant_entry();
  chown_tree(root_, other_user);
  expect_private_compile(root_.string() + ": " + root_.string() +
                         " is owned by uid 65534, neither the current user (uid 0) nor root");
}

TEST_F(CacheTrust, APlantedEntryOfAnotherUserIsNotAHitAndStaysUntouched) {
  plant_entry();
  chown_tree(entry(), other_user);
  const fs::path object = entry() / "kernel.o";
  const auto planted_time = fs::last_write_time(object);
  expect_private_compile(root_.string() + ": " + entry().string() +
                         " is owned by uid 65534, neither the current user (uid 0) nor root");
  EXPECT_EQ(fs::last_write_time(object), planted_time);
}

TEST_F(CacheTrust, AWorldWritableRootNeedsItsStickyBit) {
  plant_entry();
  fs::permissions(root_, fs::perms::all);
  expect_private_compile(root_.string() + ": " + root_.string() +
                         " is writable by users other than its owner (mode 0777)");

  // With the sticky bit nobody can replace what its owner put there.
  fs::permissions(root_, fs::perms::all | fs::perms::sticky_bit);
  const std::size_t calls = sdk_.calls().size();
  const auto hit = compile();
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->scratch, nullptr);
  EXPECT_EQ(sdk_.calls().size(), calls);
}

TEST_F(CacheTrust, AnEntryFileWritableByOthersIsNotAHit) {
  plant_entry();
  fs::permissions(entry() / "kernel.o", fs::perms::others_write, fs::perm_options::add);
  expect_rebuilt_in_place(entry() / "kernel.o");
}

// Under a fallback root only the root itself may rely on its sticky bit: an
// entry directory or file that others can write is never a hit, whoever
// owns it and whatever its sticky bit says. A directory is left alone and
// the kernel compiled privately; a file in a directory of ours is replaced.
TEST_F(CacheTrust, EntriesOthersCanWriteAreNotHitsStickyBitOrNot) {
  struct Case {
    const char* what;
    const char* file;  // nullptr: the entry directory itself
    mode_t mode;
  };
  const Case cases[] = {
      {"group-writable entry directory", nullptr, 0770},
      {"group-writable sticky entry directory", nullptr, 01770},
      {"world-writable sticky entry directory", nullptr, 01777},
      {"group-writable kernel.o", "kernel.o", 0664},
      {"group-writable kernel.gp", "kernel.gp", 0620},
      {"group-writable kernel.json", "kernel.json", 0660},
      {"world-writable kernel.o with its sticky bit", "kernel.o", 01666},
      {"world-writable kernel.json with its sticky bit", "kernel.json", 01646},
      {"group-writable kernel.gp with its sticky bit", "kernel.gp", 01664},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plant_entry();
    const fs::path target = c.file == nullptr ? entry() : entry() / c.file;
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    if (c.file == nullptr) {
      const auto planted_time = fs::last_write_time(entry() / "kernel.o");
      expect_private_compile(
          fmt::format("{}: {} is writable by users other than its owner (mode {:04o})",
                      root_.string(), entry().string(), c.mode));
      EXPECT_EQ(fs::last_write_time(entry() / "kernel.o"), planted_time);
      fs::remove_all(entry());
    } else {
      expect_rebuilt_in_place(target);
    }
  }
}

// The way down to a fallback root follows a symbolic link only where no
// other user could have planted it: in a directory of the current user's or
// root's that nobody else can write, or in a sticky one when the link is
// the current user's or root's. Nothing is made in another user's directory.
TEST_F(CacheTrust, TheWayToAFallbackRootFollowsOnlyLinksNobodyElseCouldPlant) {
  const fs::path real = sdk_.root() / "real-cache";
  fs::create_directories(real);
  fs::permissions(real, fs::perms::owner_all);
  struct Case {
    const char* what;
    mode_t directory_mode;
    uid_t directory_owner;
    uid_t link_owner;
    bool followed;
    const char* problem;  // of the directory holding the link, or of the link
  };
  const Case cases[] = {
      {"a private directory of root's", 0700, 0, 0, true, ""},
      {"a directory of root's others can read", 0755, 0, other_user, true, ""},
      {"a sticky world-writable directory, root's link", 01777, 0, 0, true, ""},
      {"a sticky world-writable directory, another user's link", 01777, 0, other_user, false,
       "{link} is owned by uid 65534, neither the current user (uid 0) nor root"},
      {"a world-writable directory", 0777, 0, 0, false,
       "{dir} is writable by users other than its owner (mode 0777)"},
      {"a group-writable directory", 0770, 0, 0, false,
       "{dir} is writable by users other than its owner (mode 0770)"},
      {"another user's directory", 0755, other_user, other_user, false,
       "{dir} is owned by uid 65534, neither the current user (uid 0) nor root"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path directory = sdk_.root() / fmt::format("links{}", index++);
    const fs::path link = directory / "cache";
    fs::create_directories(directory);
    fs::create_directory_symlink(real, link);
    ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);
    ASSERT_EQ(::chown(directory.c_str(), c.directory_owner, c.directory_owner), 0);
    ASSERT_EQ(::chmod(directory.c_str(), c.directory_mode), 0);
    environment_.set("XDG_CACHE_HOME", link.string());
    const fs::path root = link / "korvane" / "kernels";
    if (c.followed) {
      const auto first = compile();
      ASSERT_TRUE(first.has_value()) << support::report(first.error());
      EXPECT_EQ(first->scratch, nullptr);
      EXPECT_TRUE(fs::is_directory(real / "korvane" / "kernels" / entry().filename()));
      const std::size_t calls = sdk_.calls().size();
      const auto hit = compile();
      ASSERT_TRUE(hit.has_value());
      EXPECT_EQ(sdk_.calls().size(), calls);
      fs::remove_all(real / "korvane");
      continue;
    }
    std::string problem = c.problem;
    for (const auto& [name, value] : {std::pair{"{link}", link}, std::pair{"{dir}", directory}}) {
      if (const auto at = problem.find(name); at != std::string::npos) {
        problem.replace(at, std::string_view(name).size(), value.string());
      }
    }
    expect_private_compile(fmt::format("{}: {} is a symbolic link, not followed: {}", root.string(),
                                       link.string(), problem));
    EXPECT_FALSE(fs::exists(real / "korvane"));
  }

  // A missing directory in another user's directory is not made.
  const fs::path theirs = sdk_.root() / "theirs";
  fs::create_directories(theirs);
  chown_tree(theirs, other_user);
  environment_.set("XDG_CACHE_HOME", (theirs / "cache").string());
  expect_private_compile(fmt::format(
      "{}: cannot create {}: {} is owned by uid 65534, neither the current user (uid 0) nor root",
      (theirs / "cache" / "korvane" / "kernels").string(), (theirs / "cache").string(),
      theirs.string()));
  EXPECT_TRUE(fs::is_empty(theirs));
}

// A root named by IPU_KERNEL_CACHE that is a link of the current user's is
// followed; one another user planted in a sticky directory is not.
TEST_F(CacheTrust, ANamedRootThatIsALinkIsFollowedOnlyWhereNobodyElseCouldPlantIt) {
  const fs::path real = sdk_.root() / "team-cache";
  fs::create_directories(real);
  const fs::path shared = sdk_.root() / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const fs::path link = shared / "cache";
  fs::create_directory_symlink(real, link);
  environment_.set("IPU_KERNEL_CACHE", link.string());
  const auto first = compile();
  ASSERT_TRUE(first.has_value()) << support::report(first.error());
  EXPECT_EQ(first->scratch, nullptr);
  EXPECT_TRUE(fs::is_directory(real / entry().filename()));

  fs::remove_all(real / entry().filename());
  ASSERT_EQ(::lchown(link.c_str(), other_user, other_user), 0);
  expect_private_compile(fmt::format(
      "{}: {} is a symbolic link, not followed: {} is owned by uid 65534, neither the current "
      "user (uid 0) nor root",
      link.string(), link.string(), link.string()));
  EXPECT_TRUE(fs::is_empty(real));
}

// A team's cache: another user's entry is used when only its owner and the
// root's group can write it.
TEST_F(CacheTrust, ANamedRootTrustsOtherUsersEntriesThatOnlyTheirGroupCanWrite) {
  environment_.set("IPU_KERNEL_CACHE", sdk_.cache().string());
  ASSERT_TRUE(compile().has_value());
  const fs::path entry = this->entry();
  ASSERT_EQ(entry.parent_path(), sdk_.cache());
  chown_tree(entry, other_user);
  ASSERT_EQ(::chown(entry.c_str(), other_user, 0), 0);  // the root's group
  fs::permissions(entry, fs::perms::group_write, fs::perm_options::add);
  std::size_t calls = sdk_.calls().size();
  const auto hit = compile();
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(sdk_.calls().size(), calls);

  // A file writable by a group other than the root's is not a hit; the
  // entry directory may be trusted, so the file is replaced.
  fs::permissions(entry / "kernel.o", fs::perms::group_write, fs::perm_options::add);
  expect_rebuilt_in_place(entry / "kernel.o");

  // An entry directory every user can write is left alone.
  fs::permissions(entry, fs::perms::others_write, fs::perm_options::add);
  expect_private_compile(sdk_.cache().string() + ": " + entry.string() +
                         " is writable by every user (mode 0777)");
}

TEST_F(CacheTrust, ANamedRootThatCannotBeUsedStaysAnError) {
  const fs::path file = sdk_.write("not-a-directory", "x");
  environment_.set("IPU_KERNEL_CACHE", file.string());
  const auto artifact = compile();
  ASSERT_FALSE(artifact.has_value());
  EXPECT_EQ(artifact.error().kind(), ipu_elf::ElfError::Kind::Io);
}

// As a normal user sees it: root's entries in a root of root's that the user
// cannot write are hits; a miss there, and another user's entry in the
// user's own root, compile privately.
TEST_F(CacheTrust, ANonRootUserTrustsRootsEntriesAndCompilesAroundTheRest) {
  plant_entry();
  // Root's cache, readable by all and writable by root alone.
  for (const fs::path& directory : {sdk_.root() / "xdg", root_.parent_path(), root_, entry()}) {
    fs::permissions(directory, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  }
  // The SDK's scripts log their calls below its root: that is the user's.
  chown_tree(sdk_.root() / "sdk", other_user);
  for (const char* log : {"calls.log", "seen.log"}) {
    const fs::path file = sdk_.root() / log;
    if (fs::exists(file)) {
      ASSERT_EQ(::chown(file.c_str(), other_user, other_user), 0);
    }
  }
  ASSERT_EQ(::chown(sdk_.root().c_str(), other_user, other_user), 0);
  ASSERT_EQ(::chown((sdk_.root() / "xdg").c_str(), 0, 0), 0);
  const fs::path own = sdk_.root() / "own";
  fs::create_directories(own);

  EXPECT_EXIT(
      {
        if (::setgid(other_user) != 0 || ::setuid(other_user) != 0) std::_Exit(10);
        const std::size_t calls = sdk_.calls().size();
        support::log::Capture capture(support::log::Level::Warn);
        {
          const auto hit = compile();
          if (!hit || hit->scratch != nullptr || sdk_.calls().size() != calls) {
            std::fprintf(stderr, "root's entry was not a hit\n");
            for (const auto& seen : warnings(capture)) std::fprintf(stderr, "%s\n", seen.c_str());
            std::_Exit(11);
          }
        }
        {
          // A miss in a root the user cannot write.
          const auto miss = compile({"-O3"});
          if (!miss || miss->scratch == nullptr || !miss->inspect()) std::_Exit(12);
        }
        const Strings seen = warnings(capture);
        if (seen.size() != 1 || seen[0].find(": cannot create ") == std::string::npos ||
            seen[0].find("Permission denied") == std::string::npos) {
          std::fprintf(stderr, "warnings: %s\n", seen.empty() ? "none" : seen[0].c_str());
          std::_Exit(13);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  // The same root named by IPU_KERNEL_CACHE: root's entry is a hit, a miss
  // the user cannot write there is an error, not a private compile.
  EXPECT_EXIT(
      {
        if (::setgid(other_user) != 0 || ::setuid(other_user) != 0) std::_Exit(10);
        if (::setenv("IPU_KERNEL_CACHE", root_.c_str(), 1) != 0) std::_Exit(10);
        const std::size_t calls = sdk_.calls().size();
        const auto hit = compile();
        if (!hit || hit->scratch != nullptr || sdk_.calls().size() != calls) std::_Exit(11);
        const auto miss = compile({"-O3"});
        if (miss || miss.error().kind() != ipu_elf::ElfError::Kind::Io) std::_Exit(12);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  // Another user's entry in a root of the user's own.
  const fs::path roots_entry = entry();
  environment_.set("XDG_CACHE_HOME", own.string());
  const fs::path own_root = own / "korvane" / "kernels";
  const fs::path planted = own_root / roots_entry.filename();
  ASSERT_EQ(planted, entry());
  fs::create_directories(own_root);
  fs::copy(roots_entry, planted, fs::copy_options::recursive);
  chown_tree(own, other_user);
  chown_tree(planted, third_user);
  EXPECT_EXIT(
      {
        if (::setgid(other_user) != 0 || ::setuid(other_user) != 0) std::_Exit(10);
        const auto artifact = compile();
        if (!artifact || artifact->scratch == nullptr) {
          std::fprintf(stderr, "another user's entry was used\n");
          std::_Exit(11);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
