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

#include <gtest/gtest.h>

#include "fake_sdk.hpp"
#include "ipu_elf/toolchain.hpp"
#include "ipu_elf_test/object_builder.hpp"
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
