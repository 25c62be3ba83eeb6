#pragma once
// The SDK toolchain: the compiler popc and the object tool pop-objdump, and
// the compile of one device source into a kernel artifact through the
// content-addressed kernel cache.

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu_elf/error.hpp"
#include "ipu_elf/inspect.hpp"

namespace ipu_elf {

// The three files of one kernel cache entry.
struct KernelArtifact {
  std::filesystem::path gp;        // popc's output
  std::filesystem::path object;    // the ELF object extracted from gp
  std::filesystem::path metadata;  // the tool's JSON document, never read here
  // Set when the kernel was compiled outside the cache, into a private
  // temporary directory: that directory lives while a copy of the artifact
  // does and is removed with the last one.
  std::shared_ptr<const void> scratch;

  // Reads the object file (Io on failure) and inspects it.
  [[nodiscard]] std::expected<ObjectSummary, ElfError> inspect() const;
  // The same check, handing back the object's bytes rather than its summary.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, ElfError> read_object() const;

  friend bool operator==(const KernelArtifact&, const KernelArtifact&) = default;
};

// A compiled kernel: its cache entry and its object's bytes, as the check of
// the entry read them through the descriptor it judged, so that a caller
// linking the object reads it no more (and never by a path someone may have
// redirected since).
struct CompiledKernel {
  KernelArtifact artifact;
  std::vector<std::uint8_t> object;
};

struct Toolchain {
  std::filesystem::path popc;
  std::filesystem::path pop_objdump;
  std::string target;

  // SDK/bin/popc, SDK/bin/pop-objdump and target "ipu21"; touches nothing.
  [[nodiscard]] static Toolchain from_sdk(const std::filesystem::path& sdk);

  // The cache entry of this source, these options and these tools: paths
  // only, nothing is created. Io when the source or a tool cannot be read.
  [[nodiscard]] std::expected<KernelArtifact, ElfError> cached_artifact(
      const std::filesystem::path& source, std::span<const std::string> options) const;

  // Reuses the cache entry when its three files exist, the trust rules of the
  // cache accept it (docs/runtime.md) and its object passes inspection;
  // otherwise runs popc and pop-objdump to fill it, or to compile privately
  // when the cache may not be used. `name` labels the kernel in log events
  // only.
  [[nodiscard]] std::expected<KernelArtifact, ElfError> compile(
      const std::filesystem::path& source, std::string_view name,
      std::span<const std::string> options) const;

  // compile() into `artifact`, the entry cached_artifact(source, options) named,
  // for a caller that needed the entry beforehand: the source is not read and
  // hashed again, and the object comes back with its bytes.
  [[nodiscard]] std::expected<CompiledKernel, ElfError> compile_entry(
      KernelArtifact artifact, const std::filesystem::path& source, std::string_view name,
      std::span<const std::string> options) const;
};

// Whether the compiler is given -O2 for these options: only when none of
// them chooses an optimisation level itself.
[[nodiscard]] bool needs_default_optimisation(std::span<const std::string> options);

}  // namespace ipu_elf
