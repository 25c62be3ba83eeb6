// Test the compile against the project's substitute SDK, when the build has
// laid it out: the static device runtime compiles into a cache entry whose
// object inspection accepts, and a second compile reuses it.

#include <cstdlib>

#include <gtest/gtest.h>

#include "fake_sdk.hpp"
#include "ipu_toolchain/toolchain.hpp"
#include "support/log.hpp"

namespace {

TEST(SubstituteSdk, CompilesTheStaticRuntimeOnceAndReusesIt) {
  const char* build = std::getenv("IPU_BUILD_DIR");
  const char* source = std::getenv("IPU_SOURCE_DIR");
  if (build == nullptr || source == nullptr) GTEST_SKIP() << "run through ctest";
  const std::filesystem::path sdk = std::filesystem::path(build) / "sdk";
  const std::filesystem::path runtime = std::filesystem::path(source) / "device/static_runtime.S";
  if (!std::filesystem::exists(sdk / "bin/popc") || !std::filesystem::exists(runtime)) {
    GTEST_SKIP() << "the substitute SDK has not been built";
  }
  const ipu_elf_tests::FakeSdk scratch;  // only for its temporary directory
  ipu_elf_tests::ScopedEnvironment environment;
  environment.set("IPU_KERNEL_CACHE", scratch.cache().string());
  const ipu_elf::Toolchain toolchain = ipu_elf::Toolchain::from_sdk(sdk);

  const auto artifact = toolchain.compile(runtime, "static_runtime", {});
  ASSERT_TRUE(artifact.has_value()) << support::report(artifact.error());
  const auto summary = artifact->inspect();
  ASSERT_TRUE(summary.has_value()) << support::report(summary.error());
  EXPECT_EQ(summary->architecture, "IPU tile");
  EXPECT_TRUE(std::binary_search(summary->defined_symbols.begin(), summary->defined_symbols.end(),
                                 "korvane_static_start"));

  const support::log::Capture capture;
  const auto again = toolchain.compile(runtime, "static_runtime", {});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *artifact);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message, "using cached kernel artifact");
}

}  // namespace
