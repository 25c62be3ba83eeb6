#pragma once
// The probe's fixed values and its tile programs.

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "ipu_codegen/program.hpp"

namespace breakcheck {

inline constexpr std::string_view usage_message = "usage: breakcheck CONFIG SDK";
inline constexpr std::string_view help_hint = "Run 'breakcheck --help' for the options.";
// Relative on purpose: the runtime source is looked for in the working
// directory first, so a user with a vendor SDK supplies their own there.
inline constexpr std::string_view runtime_source = "device/static_runtime.S";
inline constexpr std::string_view bootloader_path = "bin/ipu/tile_bootloader_cc_dbg_ipu21.elf";
inline constexpr std::string_view device_path = "/dev/ipu0";
// The files the command reads whole are bounded, so an endless or huge file
// is an error naming it: CONFIG holds at most 2^20 register writes after its
// 12-byte header; the bootloader file is far larger than the 4096 bytes of
// segment it may hold.
inline constexpr std::uint64_t config_limit = 12 + 8 * (std::uint64_t{1} << 20);
inline constexpr std::uint64_t bootloader_file_limit = std::uint64_t{16} << 20;
inline constexpr std::chrono::seconds poll_deadline{2};
// The trap poll's pause between rounds: short beside the microseconds a
// tile takes to trap, and the point at which the poll notices a stop signal.
inline constexpr std::chrono::microseconds trap_poll_interval{100};
inline constexpr std::uint32_t trapped_state = 3;
inline constexpr std::string_view timeout_message = "memory-resident trap timed out";
inline constexpr std::string_view wrong_trap_message = "trap 0 did not produce TEXCPT_PBRK0";

// The runtime's trap routine. The step's output and single input both point
// at the lowest address of tile memory: the step exists only to make the
// tile call the routine.
inline constexpr std::string_view trap_routine = "korvane_static_breakcheck";

// One program per logical tile 0..tile_count-1, in tile order, each a single
// compute step calling the trap routine.
[[nodiscard]] std::vector<ipu_codegen::TileProgram> probe_programs(std::uint16_t tile_count);

}  // namespace breakcheck
