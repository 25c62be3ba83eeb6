// Compiling one device source into a cache entry. A hit needs all three
// files and an object that passes inspection; anything less is compiled
// again over whatever the entry holds. Each file is produced under a
// temporary name and renamed into place, so processes sharing the entry
// never inspect a file that another one is still writing.

#include <system_error>

#include "ipu_elf/run.hpp"
#include "ipu_elf/toolchain.hpp"
#include "staged_file.hpp"
#include "support/log.hpp"

namespace ipu_elf {

namespace {

bool is_regular(const std::filesystem::path& path) {
  std::error_code code;
  return std::filesystem::is_regular_file(path, code);
}

bool is_usable(const KernelArtifact& artifact) {
  return is_regular(artifact.object) && is_regular(artifact.metadata) && is_regular(artifact.gp) &&
         artifact.inspect().has_value();
}

// Runs pop-objdump with its standard output staged into `output`.
std::expected<void, ElfError> run_objdump(const Toolchain& toolchain, std::string_view mode,
                                          const KernelArtifact& artifact,
                                          const std::filesystem::path& output,
                                          std::string_view name) {
  StagedFile staged(output);
  const auto fd = staged.open();
  if (!fd) return std::unexpected(ElfError(fd.error()));
  const Command command{
      .program = toolchain.pop_objdump,
      .arguments = {std::string(mode), toolchain.target, artifact.gp.string()},
      .stdout_fd = *fd,
  };
  if (auto ran = run(command, name); !ran) return ran;
  if (auto placed = staged.commit(); !placed) return std::unexpected(ElfError(placed.error()));
  return {};
}

}  // namespace

std::expected<KernelArtifact, ElfError> Toolchain::compile(
    const std::filesystem::path& source, std::string_view name,
    std::span<const std::string> options) const {
  auto artifact = cached_artifact(source, options);
  if (!artifact) return artifact;

  if (is_usable(*artifact)) {
    support::log::debug("using cached kernel artifact",
                        {{"source", source.string()}, {"name", std::string(name)}});
    return artifact;
  }
  support::log::info("compiling kernel",
                     {{"source", source.string()}, {"name", std::string(name)}, {"target", target}});

  std::error_code code;
  std::filesystem::create_directories(artifact->gp.parent_path(), code);
  if (code) return std::unexpected(ElfError(support::IoError(code.value())));

  {
    // popc writes where -o says; it is pointed at a temporary name in the
    // entry directory and its output renamed once the run succeeded.
    StagedFile gp(artifact->gp);
    Command command{.program = popc, .arguments = {"--target", target}};
    if (needs_default_optimisation(options)) command.arguments.emplace_back("-O2");
    command.arguments.insert(command.arguments.end(), options.begin(), options.end());
    command.arguments.push_back(source.string());
    command.arguments.emplace_back("-o");
    command.arguments.push_back(gp.temporary().string());
    if (auto ran = run(command, "popc"); !ran) return std::unexpected(ran.error());
    if (auto placed = gp.commit(); !placed) return std::unexpected(ElfError(placed.error()));
  }
  if (auto ran = run_objdump(*this, "extract", *artifact, artifact->object, "pop-objdump extract");
      !ran) {
    return std::unexpected(ran.error());
  }
  if (auto ran =
          run_objdump(*this, "metadata", *artifact, artifact->metadata, "pop-objdump metadata");
      !ran) {
    return std::unexpected(ran.error());
  }

  if (auto summary = artifact->inspect(); !summary) return std::unexpected(summary.error());
  support::log::info("kernel artifact created", {{"object", artifact->object.string()},
                                                 {"metadata", artifact->metadata.string()}});
  return artifact;
}

}  // namespace ipu_elf
