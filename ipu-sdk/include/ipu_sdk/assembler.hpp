#pragma once
// popc's assembler: GNU-style tile assembly to an AssembledObject.
//
// Accepted: labels ("name:"), instructions of the ipu_isa table with $m
// registers and expressions (numbers, symbols, ".", sums and differences),
// // and /* */ comments, ";" between statements, and the directives .text,
// .data, .bss, .section, .globl/.global, .weak, .local, .type, .size, .balign,
// .p2align, .word and .zero. Labels beginning with ".L" stay local to the
// file and are not emitted as symbols. Undefined other names become undefined
// global symbols. Lines beginning with "#" are refused: the source is never
// preprocessed.

#include <expected>
#include <string_view>

#include "ipu_sdk/error.hpp"
#include "ipu_sdk/object.hpp"

namespace ipu_sdk {

// Assembles `source`; `file_name` appears in diagnostics. All errors found
// are reported together, as SdkError::Kind::Assembly.
[[nodiscard]] std::expected<AssembledObject, SdkError> assemble(std::string_view source,
                                                                std::string_view file_name);

}  // namespace ipu_sdk
