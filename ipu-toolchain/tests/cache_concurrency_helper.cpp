// One of many processes sharing a kernel cache entry. It waits until its
// standard input closes, so that all of them start together, compiles the
// source through Toolchain::compile with the cache root from the
// environment, then reads the entry's object once more, inspects it and
// links it as the package builder links the runtime. It prints one line,
//   gp=<sha256> object=<sha256> metadata=<sha256>
// of the three files it found, and exits 0; 2 when the compile fails, 3 when
// the object it was handed does not inspect or link (a torn file).
//
//   ipu_toolchain_cache_helper SDK SOURCE

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ipu_elf/inspect.hpp"
#include "ipu_link/link.hpp"
#include "ipu_toolchain/toolchain.hpp"
#include "support/file.hpp"
#include "support/out_of_memory.hpp"
#include "support/sha256.hpp"

namespace {

std::string digest_of(const std::filesystem::path& path) {
  const auto bytes = support::read_file(path, support::input_limit);
  if (!bytes) return "unreadable";
  return support::sha256_hex(*bytes);
}

// The runtime link of one tile: the entry routine as root, the two runtime
// regions of the tile-memory layout and the six per-tile values.
ipu_elf::LinkOptions runtime_link() {
  ipu_elf::LinkOptions options;
  options.image_base = 0x4C000;
  options.regions = {{0x4C018, 0x50000}, {0x5C000, 0x80000}};
  options.entry_symbol = "korvane_static_start";
  options.retained_symbols = {"korvane_static_breakcheck"};
  options.externals = {
      {"korvane_static_worker_sync_context", 0}, {"korvane_static_worker_stack_base", 0x580E0},
      {"korvane_static_prng_seed", 8},           {"korvane_static_program", 0x5C000},
      {"korvane_static_completion", 0x58000},    {"korvane_static_host_staging", 0},
  };
  return options;
}

}  // namespace

int run(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ipu_toolchain_cache_helper SDK SOURCE\n");
    return 1;
  }
  char start = 0;
  while (::read(STDIN_FILENO, &start, 1) > 0) {
  }

  const auto toolchain = ipu_elf::Toolchain::from_sdk(argv[1]);
  const auto artifact = toolchain.compile(argv[2], "static_runtime", {});
  if (!artifact) {
    std::fprintf(stderr, "compile failed: %s\n", support::report(artifact.error()).c_str());
    return 2;
  }

  const auto object = support::read_file(artifact->object, support::input_limit);
  if (!object) {
    std::fprintf(stderr, "object unreadable: %s\n", object.error().display().c_str());
    return 3;
  }
  if (const auto summary = ipu_elf::inspect_object(*object); !summary) {
    std::fprintf(stderr, "torn object: %s\n", support::report(summary.error()).c_str());
    return 3;
  }
  const std::vector<std::vector<std::uint8_t>> objects{*object};
  if (const auto linked = ipu_elf::link(objects, runtime_link()); !linked) {
    std::fprintf(stderr, "object does not link: %s\n", support::report(linked.error()).c_str());
    return 3;
  }

  fmt::print("gp={} object={} metadata={}\n", digest_of(artifact->gp), digest_of(artifact->object),
             digest_of(artifact->metadata));
  return 0;
}

int main(int argc, char** argv) {
  return support::guard_main([&] { return run(argc, argv); });
}
