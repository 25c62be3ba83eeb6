// Test the linker end to end on the static device runtime, assembled by the
// project's substitute SDK when the build has laid it out: every tile's link
// gives the sizing link's layout, inside the runtime's two regions, the
// prepared and one-shot paths agree, and relinking the sizing link with each
// tile's externals gives that tile's full link.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

#include "ipu_link/link.hpp"
#include "ipu_toolchain/toolchain.hpp"
#include "link_fixture.hpp"
#include "support/file.hpp"

namespace ipu_elf {
namespace {

namespace fs = std::filesystem;

// A kernel cache of the test's own, removed with the previous setting
// restored afterwards.
class ScratchCache {
 public:
  ScratchCache() {
    root_ = fs::temp_directory_path() / ("ipu-link-runtime-" + std::to_string(::getpid()));
    fs::create_directories(root_);
    if (const char* previous = std::getenv("IPU_KERNEL_CACHE")) previous_ = previous;
    ::setenv("IPU_KERNEL_CACHE", root_.c_str(), 1);
  }
  ~ScratchCache() {
    if (previous_) {
      ::setenv("IPU_KERNEL_CACHE", previous_->c_str(), 1);
    } else {
      ::unsetenv("IPU_KERNEL_CACHE");
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  ScratchCache(const ScratchCache&) = delete;
  ScratchCache& operator=(const ScratchCache&) = delete;

 private:
  fs::path root_;
  std::optional<std::string> previous_;
};

LinkOptions runtime_options(std::uint32_t tile, std::uint32_t program) {
  LinkOptions options;
  options.image_base = 0x4C000;
  options.regions = {{0x4C018, 0x50000}, {0x5C000, 0x80000}};
  options.entry_symbol = "korvane_static_start";
  options.retained_symbols = {"korvane_static_breakcheck", "korvane_static_complete",
                              "korvane_static_worker_barrier"};
  options.externals = {{"korvane_static_worker_sync_context", tile * 8},
                       {"korvane_static_worker_stack_base", 0x580E0},
                       {"korvane_static_prng_seed", (tile + 1) * 8},
                       {"korvane_static_program", program},
                       {"korvane_static_completion", 0x58000},
                       {"korvane_static_host_staging", 0}};
  return options;
}

TEST(RuntimeLink, EveryTileGetsTheSizingLayout) {
  const char* build = std::getenv("IPU_BUILD_DIR");
  const char* source = std::getenv("IPU_SOURCE_DIR");
  if (build == nullptr || source == nullptr) GTEST_SKIP() << "run through ctest";
  const fs::path sdk = fs::path(build) / "sdk";
  const fs::path runtime = fs::path(source) / "device/static_runtime.S";
  if (!fs::exists(sdk / "bin/popc") || !fs::exists(runtime)) {
    GTEST_SKIP() << "the substitute SDK has not been built";
  }
  const ScratchCache cache;
  const auto artifact = Toolchain::from_sdk(sdk).compile(runtime, "static_runtime", {});
  ASSERT_TRUE(artifact.has_value()) << support::report(artifact.error());
  auto object = support::read_file(artifact->object, support::input_limit);
  ASSERT_TRUE(object.has_value());
  const link_test::Objects objects = {std::move(*object)};

  const auto sizing = link_test::link_both(objects, runtime_options(0, 0));
  ASSERT_TRUE(sizing.has_value()) << support::report(sizing.error());
  ASSERT_FALSE(sizing->segments.empty());
  EXPECT_EQ(sizing->entry, sizing->symbols.value_of("korvane_static_start"));
  for (const LinkedSegment& segment : sizing->segments) {
    const std::uint64_t end = std::uint64_t{segment.address} + segment.size;
    const bool low = segment.address >= 0x4C018 && end <= 0x50000;
    const bool high = segment.address >= 0x5C000 && end <= 0x80000;
    EXPECT_TRUE(low || high) << std::hex << segment.address << "+" << segment.size;
  }

  for (const std::uint32_t tile : {0u, 1u, 1471u}) {
    SCOPED_TRACE(tile);
    const auto linked = link_test::link_both(objects, runtime_options(tile, 0x60000));
    ASSERT_TRUE(linked.has_value()) << support::report(linked.error());
    EXPECT_EQ(linked->segments, sizing->segments);
    EXPECT_EQ(linked->entry, sizing->entry);
    EXPECT_EQ(linked->bytes.size(), sizing->bytes.size());
    for (const auto& [name, value] : sizing->symbols) {
      if (name == "korvane_static_program" || name == "korvane_static_worker_sync_context" ||
          name == "korvane_static_prng_seed") {
        continue;
      }
      EXPECT_EQ(linked->symbols.value_of(name), value) << name;
    }
    EXPECT_EQ(linked->symbols.value_of("korvane_static_prng_seed"), (tile + 1) * 8);
  }

  // A relink template made from the sizing link gives every tile's full
  // link, byte for byte, by rewriting the fields of the six externals only.
  const auto prepared = PreparedObjects::prepare(objects);
  ASSERT_TRUE(prepared.has_value());
  const auto relink = RelinkTemplate::make(*prepared, runtime_options(0, 0));
  EXPECT_TRUE(relink.rewrites());
  for (std::uint32_t tile = 0; tile < 1472; ++tile) {
    const LinkOptions options = runtime_options(tile, 0x60000);
    const auto full = link(*prepared, options);
    ASSERT_TRUE(full.has_value()) << support::report(full.error());
    const auto relinked = relink.link(options.externals);
    ASSERT_TRUE(relinked.has_value()) << support::report(relinked.error());
    ASSERT_EQ(*relinked, *full) << "tile " << tile;
  }
}

}  // namespace
}  // namespace ipu_elf
