#include "breakcheck/run.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "breakcheck/probe.hpp"
#include "ipu_codegen/package.hpp"
#include "ipu_driver/tile_exception.hpp"
#include "ipu_elf/toolchain.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/runtime.hpp"
#include "support/checked.hpp"
#include "support/file.hpp"

namespace breakcheck {

namespace {

using support::AnyError;

// Builds the validated application. The topology, the tile programs and the
// toolchain live only inside this function: they are released as soon as the
// package builder returns, whatever it returned.
std::expected<ipu_package::Application, AnyError> build_application(const std::string& sdk) {
  const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();
  const auto tile_count = support::narrow<std::uint16_t>(topology.tile_count());
  if (!tile_count) return std::unexpected(AnyError(tile_count.error()));
  const std::vector<ipu_codegen::TileProgram> programs = probe_programs(*tile_count);
  const ipu_elf::Toolchain toolchain = ipu_elf::Toolchain::from_sdk(sdk);
  auto application = ipu_codegen::build_tile_program_package(programs, {}, toolchain,
                                                             std::filesystem::path(runtime_source));
  if (!application) return std::unexpected(AnyError(std::move(application.error())));
  return std::move(*application);
}

// A card that another probe holds is no fault of the stack: the operator
// reads just that, without the driver layers around it.
AnyError open_error(ipu_runtime::RuntimeError error) {
  if (error.driver().kind() == ipu_driver::DriverError::Kind::Held) {
    return AnyError::message(error.driver().display());
  }
  return AnyError(std::move(error));
}

// Polls context 0 of `tile` until it reports the trapped state. The deadline
// is only consulted after a read that did not see the trap, so a trap seen on
// a read that started after the deadline still counts.
std::expected<void, AnyError> wait_for_trap(const ipu_driver::Device& device, std::uint16_t tile,
                                            ipu_driver::Platform& platform) {
  const auto deadline = platform.now() + poll_deadline;
  while (true) {
    const auto state = device.tile_context_state(tile, 0);
    if (!state) return std::unexpected(AnyError(state.error()));
    if (*state == trapped_state) return {};
    if (platform.now() >= deadline) return std::unexpected(AnyError::message(std::string(timeout_message)));
  }
}

}  // namespace

std::expected<void, AnyError> run(std::span<const std::string> arguments,
                                  ipu_driver::Platform& platform, std::FILE* out) {
  if (arguments.size() < 2) return std::unexpected(AnyError::message(std::string(usage_message)));
  const std::string& config_path = arguments[0];
  const std::string& sdk = arguments[1];

  auto config = support::read_file(config_path, config_limit);
  if (!config) {
    return std::unexpected(AnyError(config.error()).context(fmt::format("read {}", config_path)));
  }

  auto application = build_application(sdk);
  if (!application) return std::unexpected(std::move(application.error()));

  auto bootloader = support::read_file(std::filesystem::path(sdk) / bootloader_path,
                                       bootloader_file_limit);
  if (!bootloader) return std::unexpected(AnyError(bootloader.error()));

  auto runtime = ipu_runtime::Runtime::open(platform.device_platform(device_path), device_path,
                                            *config);
  if (!runtime) return std::unexpected(open_error(std::move(runtime.error())));
  if (auto loaded = runtime->load(*application, *bootloader, 0); !loaded) {
    return std::unexpected(AnyError(std::move(loaded.error())));
  }
  const ipu_driver::Device& device = runtime->device();

  if (application->tiles.empty()) {
    return std::unexpected(AnyError::message("the application has no tile images"));
  }
  const auto tile = support::narrow<std::uint16_t>(application->tiles.front().physical_tile);
  if (!tile) return std::unexpected(AnyError(tile.error()));

  if (auto trapped = wait_for_trap(device, *tile, device.platform()); !trapped) {
    return std::unexpected(std::move(trapped.error()));
  }

  const auto state = device.tile_context_state(*tile, 0);
  if (!state) return std::unexpected(AnyError(state.error()));
  const auto status = device.read_tile_context_status(*tile, 0);
  if (!status) return std::unexpected(AnyError(status.error()));
  const ipu_driver::TileException exception = ipu_driver::TileException::from_status(*status);
  const auto pc = device.read_tile_program_counter(*tile, 0);
  if (!pc) return std::unexpected(AnyError(pc.error()));

  fmt::print(out, "tile={} context_state={} pc={:#010x} status={:#010x} exception={}\n", *tile,
             *state, *pc, *status, exception);
  std::fflush(out);

  if (*state != trapped_state || exception != ipu_driver::TileException::PatchedBreak0) {
    return std::unexpected(AnyError::message(std::string(wrong_trap_message)));
  }
  return {};
}

int run_main(std::span<const std::string> arguments, ipu_driver::Platform& platform,
             std::FILE* out, std::FILE* err) {
  auto result = run(arguments, platform, out);
  if (result) return 0;
  fmt::print(err, "Error: {}\n", support::report(result.error()));
  std::fflush(err);
  return 1;
}

}  // namespace breakcheck
