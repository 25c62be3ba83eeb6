/*
 * Keeps the emission tests short: the builders make steps and options with defaults for what a
 * test does not care about, and words_of() turns the emitted bytes back into words that can be
 * compared with a literal list.
 */
#pragma once
// Small builders shared by the emission tests.

#include <cstdint>
#include <vector>

#include "ipu_codegen/emit.hpp"
#include "support/bytes.hpp"

namespace ipu_codegen::testing {

// The code words of a generated program, decoded from its little-endian bytes.
inline std::vector<std::uint32_t> words_of(const GeneratedProgram& generated) {
  std::vector<std::uint32_t> words;
  // Reads whole words only: 10 bytes would give two words and the last two bytes would be dropped,
  // so tests that care about length check the bytes.
  for (std::size_t at = 0; at + 4 <= generated.bytes.size(); at += 4) {
    words.push_back(support::load_le32(generated.bytes.data() + at));
  }
  return words;
}

inline ComputeStep kernel_call(std::string symbol, TileAddress output,
                               std::vector<TileAddress> inputs,
                               std::vector<std::uint32_t> arguments = {},
                               StepProfile profile = {}) {
  return ComputeStep{std::move(symbol), output, std::move(inputs), std::move(arguments), profile};
}

// A halfword copy that can join a coalesced copy table.
inline ComputeStep copy_u16(std::uint32_t source, std::uint32_t destination,
                            StepProfile profile = {}) {
  // The destination goes first because kernel_call takes the output before the inputs. The
  // argument 1 is the halfword count; with 2 the step becomes an ordinary call.
  return kernel_call("korvane_static_copy_u16", TileAddress::absolute(destination),
                     {TileAddress::absolute(source)}, {1}, profile);
}

inline ExchangeStep exchange_step(bool active, std::uint32_t incoming_base,
                                  PlacedExchangeRow program) {
  // Patches and profile keep their defaults; tests that need them set them on the returned step.
  ExchangeStep step;
  step.active = active;
  step.incoming_base = incoming_base;
  step.program = std::move(program);
  return step;
}

inline CodegenOptions at(std::uint32_t code_address, std::uint32_t invocations = 1) {
  CodegenOptions options;
  options.code_address = code_address;
  options.invocations = invocations;
  return options;
}

}  // namespace ipu_codegen::testing
