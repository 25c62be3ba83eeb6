#pragma once
// Program emission: one tile's TileProgram to its supervisor code. The code
// loads addresses and arguments into registers, calls kernels and static
// runtime routines at their linked addresses, and ends by jumping to the
// runtime's completion routine. Emission is a pure function of its inputs.

#include <expected>

#include "ipu_codegen/error.hpp"
#include "ipu_codegen/program.hpp"
#include "ipu_codegen/symbols.hpp"

namespace ipu_codegen {

[[nodiscard]] std::expected<GeneratedProgram, CodegenError> emit(const TileProgram& program,
                                                                 const SymbolTable& symbols,
                                                                 const HostProgram& host,
                                                                 const CodegenOptions& options);

}  // namespace ipu_codegen
