#pragma once
// Calls that hand work to static-runtime routines through register operands,
// all with link register $m9: host phases, and the setup and per-iteration
// patches of an exchange step's placed program.

#include <cstdint>
#include <expected>
#include <span>

#include "ipu_codegen/error.hpp"
#include "ipu_codegen/program.hpp"
#include "ipu_codegen/symbols.hpp"
#include "ipu_codegen/tile_code.hpp"

namespace ipu_codegen {

// Runs of active phases sharing an address go to the host-run routine as
// ($m2 run length, $m3 run table, $m4 address); runs of inactive phases, any
// addresses, to the repeat-call routine as ($m2 run length, $m3 address).
[[nodiscard]] std::expected<void, CodegenError> emit_host_phases(TileCode& code,
                                                                 const SymbolTable& symbols,
                                                                 std::span<const HostPhase> phases);

// patch_row($m2 program, $m3 offsets row, $m4 values row, $m5 value count).
[[nodiscard]] std::expected<void, CodegenError> emit_exchange_setup_patch(
    TileCode& code, const ExchangeStep& step, const ExchangeSetupPatch& patch,
    const SymbolTable& symbols);

// Per repeat patch: patch_word($m2 word address, $m3 values row, $m4 the
// remaining iterations from the repeat frame, $m5 repeat count).
[[nodiscard]] std::expected<void, CodegenError> emit_exchange_patches(TileCode& code,
                                                                      const ExchangeStep& step,
                                                                      std::uint32_t repeat_count,
                                                                      const SymbolTable& symbols);

}  // namespace ipu_codegen
