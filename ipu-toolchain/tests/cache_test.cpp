// Test the kernel cache: the key is SHA-256 over exactly the documented byte
// stream (checked against a computation written out here by hand), every
// ingredient moves the key, and the root follows the environment.

#include "ipu_toolchain/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <openssl/evp.h>

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_sdk.hpp"
#include "ipu_toolchain/toolchain.hpp"

namespace {

using ipu_elf::Toolchain;
using ipu_elf_tests::FakeSdk;
using ipu_elf_tests::ScopedEnvironment;
using Strings = std::vector<std::string>;

// Writes the low `bytes` bytes of the value, lowest byte first whatever the host's byte order:
// 0x0102 with a width of 4 gives 02 01 00 00. Higher bytes are dropped, and the width must not
// exceed 8, since shifting a 64-bit value by 64 is undefined.
void append(std::string& stream, std::uint64_t value, int bytes) {
  for (int k = 0; k < bytes; ++k) stream.push_back(static_cast<char>(value >> (8 * k)));
}

// Builds what one tool adds to the key: its resolved path with no terminator, then 20 bytes of
// length, seconds and nanoseconds. The tool's content is never read.
std::string identity(const std::filesystem::path& tool) {
  // With a null buffer realpath allocates the result itself, so it has to be released with free,
  // and only after stat has used it.
  char* resolved = ::realpath(tool.c_str(), nullptr);
  EXPECT_NE(resolved, nullptr);
  std::string stream = resolved;
  struct stat info {};
  EXPECT_EQ(::stat(resolved, &info), 0);
  std::free(resolved);
  append(stream, static_cast<std::uint64_t>(info.st_size), 8);
  append(stream, static_cast<std::uint64_t>(info.st_mtim.tv_sec), 8);
  append(stream, static_cast<std::uint64_t>(info.st_mtim.tv_nsec), 4);
  return stream;
}

// Gives two lowercase digits for each digest byte. The padding matters: without it the byte 0x0a
// would become "a" and the name would no longer have 64 characters.
std::string sha256_hex(const std::string& stream) {
  unsigned char digest[32];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(stream.data(), stream.size(), digest, &length, EVP_sha256(), nullptr), 1);
  std::string hex;
  for (unsigned int k = 0; k < length; ++k) hex += fmt::format("{:02x}", digest[k]);
  return hex;
}

// Each test gets its own fake SDK, a cache root inside it and a two-line kernel. The root must be
// in the environment before a test asks for a key, because the entry's path is built below it.
class KernelCache : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.set("IPU_KERNEL_CACHE", sdk_.cache().string());
    source_ = sdk_.write("kernel.S", "start:\n  halt\n");
  }

  // Returns the directory holding the three files of an entry. As its last component is the key,
  // comparing two results compares keys. A failure is recorded and gives an empty path, so the
  // test goes on.
  std::filesystem::path entry(const Strings& options) const {
    const auto artifact = toolchain_.cached_artifact(source_, options);
    EXPECT_TRUE(artifact.has_value()) << artifact.error().display();
    return artifact.has_value() ? artifact->gp.parent_path() : std::filesystem::path();
  }

  FakeSdk sdk_;
  ScopedEnvironment environment_;
  // Built from sdk_, which therefore has to be declared, and so constructed, before it.
  Toolchain toolchain_ = Toolchain::from_sdk(sdk_.sdk());
  std::filesystem::path source_;
};

TEST_F(KernelCache, KeyIsTheDigestOfTheDocumentedStream) {
  // The compiler's identity comes before the object tool's; swapping them would change the digest.
  const std::string tools = identity(toolchain_.popc) + identity(toolchain_.pop_objdump);
  // The leading std::string makes each '\0' append a real NUL byte. The target and the source text
  // are each ended by one, while the version tag runs straight into the target.
  const std::string head =
      std::string("korvane-kernel-cache-v1") + "ipu21" + '\0' + "start:\n  halt\n" + '\0';
  struct Case {
    Strings options;
    std::string fed;  // what the options contribute
  };
  // Each given option is followed by a NUL. When none sets a level, a bare "-O2" goes first: no
  // options feed 3 bytes, an explicit "-O2" feeds 4. "-ofast" does not count as a level, so the
  // default still precedes it.
  const Case cases[] = {
      {{}, "-O2"},
      {{"-O2"}, std::string("-O2") + '\0'},
      {{"-g", "-O1"}, std::string("-g") + '\0' + "-O1" + '\0'},
      {{"-O1", "-g"}, std::string("-O1") + '\0' + "-g" + '\0'},
      {{"-ofast"}, std::string("-O2") + "-ofast" + '\0'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.options, " ")));
    const auto artifact = toolchain_.cached_artifact(source_, c.options);
    ASSERT_TRUE(artifact.has_value()) << artifact.error().display();
    const std::filesystem::path expected = sdk_.cache() / sha256_hex(head + c.fed + tools);
    EXPECT_EQ(artifact->gp, expected / "kernel.gp");
    EXPECT_EQ(artifact->object, expected / "kernel.o");
    EXPECT_EQ(artifact->metadata, expected / "kernel.json");
  }
  EXPECT_FALSE(std::filesystem::exists(sdk_.cache())) << "a key computation creates nothing";
}

TEST_F(KernelCache, EveryIngredientMovesTheKey) {
  const std::filesystem::path base = entry({});
  EXPECT_NE(entry({"-g", "-O1"}), entry({"-O1", "-g"}));
  EXPECT_NE(entry({}), entry({"-O2"}));
  // An empty option is not dropped: it adds a lone NUL, so the stream has "-O2-g" with two NULs
  // instead of one.
  EXPECT_NE(entry({"-g"}), entry({"-g", ""}));

  const std::filesystem::path copy = sdk_.write("elsewhere/copy.S", "start:\n  halt\n");
  const auto same_text = toolchain_.cached_artifact(copy, Strings{});
  ASSERT_TRUE(same_text.has_value());
  EXPECT_EQ(same_text->gp.parent_path(), base) << "the source path is not part of the key";

  // Same path, new text: the key moves, and it returns to the base once the text is restored,
  // although the file has been rewritten twice.
  sdk_.write("kernel.S", "start:\n  trap 0\n");
  EXPECT_NE(entry({}), base);
  sdk_.write("kernel.S", "start:\n  halt\n");
  EXPECT_EQ(entry({}), base);

  // Only the target differs in this copy; the tools and their identities stay the same.
  Toolchain other_target = toolchain_;
  other_target.target = "ipu2";
  const auto retargeted = other_target.cached_artifact(source_, Strings{});
  ASSERT_TRUE(retargeted.has_value());
  EXPECT_NE(retargeted->gp.parent_path(), base);
}

TEST_F(KernelCache, ToolIdentityIsPathLengthAndTimeNotContent) {
  const std::filesystem::path base = entry({});
  struct stat info {};
  ASSERT_EQ(::stat(toolchain_.popc.c_str(), &info), 0);

  // Same length, same modification time, other bytes: the same entry.
  std::string script = "#!/bin/sh\n";
  // Brings the new script to exactly the old length, so that the length in the key does not
  // change.
  script.resize(static_cast<std::size_t>(info.st_size), '#');
  sdk_.write("sdk/bin/popc", script);
  // utimensat takes the access time first, then the modification time. Rewriting the file gave it
  // a new modification time, which has to be put back before keys are compared.
  const timespec times[2] = {info.st_atim, info.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, toolchain_.popc.c_str(), times, 0), 0);
  EXPECT_EQ(entry({}), base);

  // Touching the compiler gives a new entry; so does touching the object tool.
  const timespec later[2] = {info.st_atim, {info.st_mtim.tv_sec + 10, info.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, toolchain_.popc.c_str(), later, 0), 0);
  const std::filesystem::path touched = entry({});
  EXPECT_NE(touched, base);
  // Compared with the key after the compiler was touched, not with the base, so only the object
  // tool's new time can explain the difference.
  const timespec nudged[2] = {info.st_atim, {info.st_mtim.tv_sec + 10, info.st_mtim.tv_nsec + 1}};
  ASSERT_EQ(::utimensat(AT_FDCWD, toolchain_.pop_objdump.c_str(), nudged, 0), 0);
  EXPECT_NE(entry({}), touched);
}

// The key holds the tools' resolved paths, so an SDK reached through a link gives the same digest
// as the real directory.
TEST_F(KernelCache, SymlinkedSdkSharesEntries) {
  const std::filesystem::path link = sdk_.root() / "sdk-link";
  std::filesystem::create_directory_symlink(sdk_.sdk(), link);
  const auto through_link = Toolchain::from_sdk(link).cached_artifact(source_, Strings{});
  ASSERT_TRUE(through_link.has_value()) << through_link.error().display();
  EXPECT_EQ(through_link->gp.parent_path(), entry({}));
}

TEST_F(KernelCache, UnreadableInputsAreIoErrorsAndCreateNothing) {
  const auto missing_source = toolchain_.cached_artifact(sdk_.root() / "absent.S", Strings{});
  ASSERT_FALSE(missing_source.has_value());
  EXPECT_EQ(missing_source.error().display(), "I/O error: No such file or directory (os error 2)");

  // from_sdk checks nothing, so a wrong SDK path first shows when the key needs the tools'
  // identities.
  const auto wrong_sdk =
      Toolchain::from_sdk(sdk_.root() / "no-sdk").cached_artifact(source_, Strings{});
  ASSERT_FALSE(wrong_sdk.has_value());
  EXPECT_EQ(wrong_sdk.error().display(), "I/O error: No such file or directory (os error 2)");

  // The compiler is still valid here, which proves that the object tool is examined too.
  Toolchain no_objdump = toolchain_;
  no_objdump.pop_objdump = sdk_.sdk() / "bin" / "absent";
  EXPECT_EQ(no_objdump.cached_artifact(source_, Strings{}).error().kind(),
            ipu_elf::ElfError::Kind::Io);
  EXPECT_FALSE(std::filesystem::exists(sdk_.cache()));
}

// The runtime source and the entry's files are regular files read up to 64
// MiB: an endless device as the source fails the key, as kernel.o fails its
// inspection (so the entry counts as a miss), each naming the file.
TEST_F(KernelCache, EndlessFilesStopAtTheLimit) {
  const auto endless_source = toolchain_.cached_artifact("/dev/zero", Strings{});
  ASSERT_FALSE(endless_source.has_value());
  EXPECT_EQ(endless_source.error().display(),
            "I/O error: /dev/zero is a character device, not a regular file");

  // Put together by hand, without a compile, so that inspect() meets the device directly.
  const ipu_elf::KernelArtifact endless_entry{.gp = "/dev/zero",
                                              .object = "/dev/zero",
                                              .metadata = "/dev/zero",
                                              .scratch = nullptr};
  const auto inspected = endless_entry.inspect();
  ASSERT_FALSE(inspected.has_value());
  EXPECT_EQ(inspected.error().display(),
            "I/O error: /dev/zero is a character device, not a regular file");
}

TEST(KernelCacheRoot, FollowsTheEnvironmentInOrder) {
  // A nullopt means the variable is unset, which is different from an empty string: an empty cache
  // variable still wins and gives an empty root.
  struct Case {
    const char* what;
    std::optional<std::string> cache, xdg, home, tmpdir;
    std::filesystem::path root;
  };
  const Case cases[] = {
      {"cache variable wins, unchanged", "/srv/kernels", "/xdg", "/home/u", "/t", "/srv/kernels"},
      {"empty cache variable is set", "", "/xdg", "/home/u", "/t", ""},
      {"XDG_CACHE_HOME", std::nullopt, "/xdg", "/home/u", "/t", "/xdg/korvane/kernels"},
      {"relative XDG_CACHE_HOME", std::nullopt, "rel", "/home/u", "/t", "rel/korvane/kernels"},
      {"HOME", std::nullopt, std::nullopt, "/home/u", "/t", "/home/u/.cache/korvane/kernels"},
      {"TMPDIR", std::nullopt, std::nullopt, std::nullopt, "/t", "/t/korvane-kernels"},
      {"/tmp", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "/tmp/korvane-kernels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnvironment environment;
    // Every row sets or unsets all four variables, so none from the calling shell can decide the
    // result.
    const std::pair<const char*, const std::optional<std::string>*> variables[] = {
        {"IPU_KERNEL_CACHE", &c.cache},
        {"XDG_CACHE_HOME", &c.xdg},
        {"HOME", &c.home},
        {"TMPDIR", &c.tmpdir},
    };
    for (const auto& [name, value] : variables) {
      if (value->has_value()) {
        environment.set(name, **value);
      } else {
        environment.unset(name);
      }
    }
    EXPECT_EQ(ipu_elf::kernel_cache_root(), c.root);
  }
}

TEST(KernelCacheRoot, EntriesSitDirectlyBelowTheChosenRoot) {
  FakeSdk sdk;
  const std::filesystem::path source = sdk.write("k.S", "x");
  ScopedEnvironment environment;
  // With these three unset, TMPDIR is the next choice.
  environment.unset("IPU_KERNEL_CACHE");
  environment.unset("XDG_CACHE_HOME");
  environment.unset("HOME");
  environment.set("TMPDIR", sdk.root().string());
  const auto fallback = Toolchain::from_sdk(sdk.sdk()).cached_artifact(source, Strings{});
  ASSERT_TRUE(fallback.has_value());
  // An entry is root, key, file, so two steps up from kernel.gp lead to the root.
  EXPECT_EQ(fallback->gp.parent_path().parent_path(), sdk.root() / "korvane-kernels");

  environment.set("IPU_KERNEL_CACHE", sdk.cache().string());
  const auto direct = Toolchain::from_sdk(sdk.sdk()).cached_artifact(source, Strings{});
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->gp.parent_path().parent_path(), sdk.cache());
  // The directory name is the bare digest: 32 bytes as 64 hex digits.
  EXPECT_EQ(direct->gp.parent_path().filename().string().size(), 64u);
}

TEST(Toolchain, FromSdkJoinsPathsWithoutTouchingTheFileSystem) {
  const Toolchain toolchain = Toolchain::from_sdk("/does/not/exist");
  EXPECT_EQ(toolchain.popc, std::filesystem::path("/does/not/exist/bin/popc"));
  EXPECT_EQ(toolchain.pop_objdump, std::filesystem::path("/does/not/exist/bin/pop-objdump"));
  EXPECT_EQ(toolchain.target, "ipu21");
}

}  // namespace
