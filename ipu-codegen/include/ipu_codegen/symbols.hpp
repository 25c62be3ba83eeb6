#pragma once
// The symbol table that emission resolves calls against: the addresses of the
// linked static runtime and kernels, by name.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "ipu_codegen/error.hpp"
#include "support/symbol_map.hpp"

namespace ipu_codegen {

using SymbolTable = support::SymbolMap;

// Names of the static-runtime routines that generated code calls.
namespace runtime {
inline const std::string complete = "korvane_static_complete";
inline const std::string sample_cycle = "korvane_static_sample_cycle";
inline const std::string worker_barrier = "korvane_static_worker_barrier";
inline const std::string copy_u16 = "korvane_static_copy_u16";
inline const std::string host_run = "korvane_static_host_run";
inline const std::string repeat_call = "korvane_static_repeat_call";
inline const std::string patch_row = "korvane_static_patch_row";
inline const std::string patch_word = "korvane_static_patch_word";
}  // namespace runtime

// The address of runtime routine `name`; Invalid "missing runtime symbol {}"
// when the table lacks it.
[[nodiscard]] std::expected<std::uint32_t, CodegenError> symbol(const SymbolTable& symbols,
                                                                std::string_view name);

}  // namespace ipu_codegen
