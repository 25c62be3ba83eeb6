// Compiling one device source into a cache entry. A hit needs all three
// files, an entry the trust rules of cache_trust.hpp accept, and an object
// that passes inspection; anything less is compiled again over whatever the
// entry holds. Each file is produced under a temporary name and renamed into
// place, so processes sharing the entry never inspect a file that another
// one is still writing.
//
// When a fallback root cannot be trusted or written (another user's
// directory, a read-only home in a container), the kernel is compiled
// without the cache into a private temporary directory, which lives as long
// as the returned artifact, and a warning says which root and why. A root
// named by IPU_KERNEL_CACHE that cannot be written stays an error.

#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <system_error>
#include <vector>

#include "cache_trust.hpp"
#include "ipu_elf/cache.hpp"
#include "ipu_elf/run.hpp"
#include "ipu_elf/toolchain.hpp"
#include "staged_file.hpp"
#include "support/log.hpp"

namespace ipu_elf {

namespace {

using detail::CacheRootKind;
using detail::CacheTrust;

bool is_regular(const std::filesystem::path& path) {
  std::error_code code;
  return std::filesystem::is_regular_file(path, code);
}

// The object's bytes when all three files are there and the object passes
// inspection.
std::optional<std::vector<std::uint8_t>> usable_object(const KernelArtifact& artifact) {
  if (!is_regular(artifact.object) || !is_regular(artifact.metadata) || !is_regular(artifact.gp)) {
    return std::nullopt;
  }
  auto object = artifact.read_object();
  if (!object) return std::nullopt;
  return std::move(*object);
}

// Why the entry's directory or one of its files may not be trusted.
std::optional<std::string> entry_problem(const CacheTrust& trust, const KernelArtifact& artifact) {
  for (const std::filesystem::path* path : {&artifact.gp, &artifact.object, &artifact.metadata}) {
    if (auto problem = trust.problem(path->parent_path()); problem) return problem;
    if (auto problem = trust.problem(*path); problem) return problem;
  }
  return std::nullopt;
}

// Runs pop-objdump with its standard output staged into `output`.
std::expected<void, ElfError> run_objdump(const Toolchain& toolchain, std::string_view mode,
                                          const KernelArtifact& artifact,
                                          const std::filesystem::path& output,
                                          std::string_view name, bool private_files) {
  StagedFile staged(output, private_files);
  auto fd = staged.open();
  if (!fd) return std::unexpected(std::move(fd.error()));
  const Command command{
      .program = toolchain.pop_objdump,
      .arguments = {std::string(mode), toolchain.target, artifact.gp.string()},
      .stdout_fd = *fd,
  };
  if (auto ran = run(command, name); !ran) return ran;
  if (auto placed = staged.commit(); !placed) return std::unexpected(std::move(placed.error()));
  return {};
}

// popc, then both pop-objdump runs, into the artifact's three paths, whose
// directory exists; then the fresh object is inspected and its bytes returned.
std::expected<std::vector<std::uint8_t>, ElfError> build_into(const Toolchain& toolchain,
                                                              const KernelArtifact& artifact,
                                                              const std::filesystem::path& source,
                                                              std::span<const std::string> options,
                                                              bool private_files) {
  {
    // popc writes where -o says; it is pointed at a temporary name in the
    // entry directory and its output renamed once the run succeeded.
    StagedFile gp(artifact.gp, private_files);
    Command command{.program = toolchain.popc, .arguments = {"--target", toolchain.target}};
    if (needs_default_optimisation(options)) command.arguments.emplace_back("-O2");
    command.arguments.insert(command.arguments.end(), options.begin(), options.end());
    command.arguments.push_back(source.string());
    command.arguments.emplace_back("-o");
    command.arguments.push_back(gp.temporary().string());
    if (auto ran = run(command, "popc"); !ran) return std::unexpected(std::move(ran.error()));
    if (auto placed = gp.commit(); !placed) return std::unexpected(std::move(placed.error()));
  }
  if (auto ran = run_objdump(toolchain, "extract", artifact, artifact.object, "pop-objdump extract",
                             private_files);
      !ran) {
    return std::unexpected(std::move(ran.error()));
  }
  if (auto ran = run_objdump(toolchain, "metadata", artifact, artifact.metadata,
                             "pop-objdump metadata", private_files);
      !ran) {
    return std::unexpected(std::move(ran.error()));
  }
  return artifact.read_object();
}

// A directory of our own in the temporary directory, removed with its
// contents when the last owner lets go.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Compiles outside the cache: the root and the reason go into the warning.
std::expected<CompiledKernel, ElfError> compile_privately(const Toolchain& toolchain,
                                                          const std::filesystem::path& source,
                                                          std::span<const std::string> options,
                                                          const std::filesystem::path& root,
                                                          const std::string& reason) {
  support::log::warn("compiling without the kernel cache",
                     {{"root", root.string()}, {"reason", reason}});
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
                         "korvane-kernel-XXXXXX")
                            .string();
  // mkdtemp creates the directory with mode 0700 under a name nobody chose.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(ElfError(support::IoError::last()));
  }
  auto scratch = std::make_shared<const ScratchDirectory>(pattern);
  KernelArtifact artifact{
      .gp = scratch->path() / "kernel.gp",
      .object = scratch->path() / "kernel.o",
      .metadata = scratch->path() / "kernel.json",
      .scratch = scratch,
  };
  auto object = build_into(toolchain, artifact, source, options, true);
  if (!object) return std::unexpected(std::move(object.error()));
  support::log::info("kernel artifact created", {{"object", artifact.object.string()},
                                                 {"metadata", artifact.metadata.string()}});
  return CompiledKernel{std::move(artifact), std::move(*object)};
}

}  // namespace

std::expected<KernelArtifact, ElfError> Toolchain::compile(
    const std::filesystem::path& source, std::string_view name,
    std::span<const std::string> options) const {
  auto artifact = cached_artifact(source, options);
  if (!artifact) return artifact;
  auto compiled = compile_entry(std::move(*artifact), source, name, options);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  return std::move(compiled->artifact);
}

std::expected<CompiledKernel, ElfError> Toolchain::compile_entry(
    KernelArtifact artifact, const std::filesystem::path& source, std::string_view name,
    std::span<const std::string> options) const {
  const std::filesystem::path entry = artifact.gp.parent_path();
  const bool named = kernel_cache_location().named;
  CacheTrust trust(entry.parent_path(), named ? CacheRootKind::Named : CacheRootKind::Fallback);

  const std::optional<std::string> root_problem = trust.root_problem();
  if (!root_problem && trust.exists() && !entry_problem(trust, artifact)) {
    if (auto object = usable_object(artifact)) {
      support::log::debug("using cached kernel artifact",
                          {{"source", source.string()}, {"name", std::string(name)}});
      return CompiledKernel{std::move(artifact), std::move(*object)};
    }
  }
  support::log::info(
      "compiling kernel",
      {{"source", source.string()}, {"name", std::string(name)}, {"target", target}});
  // A named root that is not a directory fails below, as an unusable root.
  if (root_problem && !(named && !trust.is_directory())) {
    return compile_privately(*this, source, options, trust.root(), *root_problem);
  }

  // The entry directory, created if need be: with mode 0700 under a fallback
  // root, with the umask's mode under a named one.
  if (named) {
    std::error_code code;
    std::filesystem::create_directories(entry, code);
    if (code) return std::unexpected(ElfError(support::IoError(code.value())));
  } else if (auto created = detail::create_private_directories(entry); !created) {
    return compile_privately(*this, source, options, trust.root(),
                             "cannot create " + entry.string() + ": " + created.error().display());
  }
  // A root that did not exist when it was judged may have been made by
  // someone else since; it is judged again now that it is there.
  if (!trust.exists()) {
    if (auto problem = trust.root_problem(); problem) {
      return compile_privately(*this, source, options, trust.root(), *problem);
    }
  }
  // A directory someone else planted is left alone, under either kind of
  // root; one we cannot write into is an error under a named root, as any
  // unwritable named root is.
  if (auto problem = trust.problem(entry); problem) {
    return compile_privately(*this, source, options, trust.root(), *problem);
  }
  if (::access(entry.c_str(), W_OK) != 0) {
    const support::IoError error = support::IoError::last();
    if (named) return std::unexpected(ElfError(error));
    return compile_privately(*this, source, options, trust.root(),
                             entry.string() + " is not writable: " + error.display());
  }

  auto object = build_into(*this, artifact, source, options, !named);
  if (!object) return std::unexpected(std::move(object.error()));
  support::log::info("kernel artifact created", {{"object", artifact.object.string()},
                                                 {"metadata", artifact.metadata.string()}});
  return CompiledKernel{std::move(artifact), std::move(*object)};
}

}  // namespace ipu_elf
