#include "build.hpp"

#include <cstdint>
#include <filesystem>

#include "breakcheck/probe.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_package_builder/package.hpp"
#include "ipu_toolchain/toolchain.hpp"
#include "stage_clock.hpp"
#include "support/checked.hpp"

namespace breakcheck {

using support::AnyError;

// The topology, the tile programs and the toolchain live only inside this
// function: they are released as soon as the package builder returns,
// whatever it returned.
std::expected<ipu_package::Application, AnyError> build_application(
    const std::string& sdk, const std::filesystem::path& runtime_source,
    std::vector<Stage>& stages) {
  // The last stage ends where the builder returns.
  StageClock clock(StageClock::steady(), stages);
  const ipu_codegen::BuildStageHook hook = [&clock](std::string_view name) { clock.begin(name); };
  const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();
  auto tile_count = support::narrow<std::uint16_t>(topology.tile_count());
  if (!tile_count) return std::unexpected(std::move(tile_count.error()));
  const std::vector<ipu_codegen::TileProgram> programs = probe_programs(*tile_count);
  const ipu_elf::Toolchain toolchain = ipu_elf::Toolchain::from_sdk(sdk);
  auto application =
      ipu_codegen::build_tile_program_package(programs, {}, toolchain, runtime_source, hook);
  clock.end();
  if (!application) return std::unexpected(std::move(application.error()));
  return std::move(*application);
}

}  // namespace breakcheck
