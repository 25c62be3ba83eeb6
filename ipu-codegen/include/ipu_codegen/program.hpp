#pragma once
// The tile program model: what one tile's supervisor code must do (the
// TileProgram and its steps), what every tile shares (HostProgram), where and
// how often the code runs (CodegenOptions), and what emission produces
// (GeneratedProgram). All records are plain values that own their contents.
// "Address" is always a byte address in the tile's own memory.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ipu_codegen {

// Optional cycle samples stored just before and just after a step.
struct StepProfile {
  std::optional<std::uint32_t> before;
  std::optional<std::uint32_t> after;
  friend bool operator==(const StepProfile&, const StepProfile&) = default;
};

// A fixed address.
struct AbsoluteAddress {
  std::uint32_t address = 0;
  friend bool operator==(const AbsoluteAddress&, const AbsoluteAddress&) = default;
};

// The current value of iterated pointer `index` of the enclosing repeat, plus
// `offset`. Only meaningful inside a repeat body.
struct RepeatPointerAddress {
  std::uint16_t index = 0;
  std::uint32_t offset = 0;
  friend bool operator==(const RepeatPointerAddress&, const RepeatPointerAddress&) = default;
};

// TileAddress::Absolute(a) or TileAddress::RepeatPointer{index, offset}.
struct TileAddress : std::variant<AbsoluteAddress, RepeatPointerAddress> {
  using Absolute = AbsoluteAddress;
  using RepeatPointer = RepeatPointerAddress;
  using variant::variant;

  [[nodiscard]] static TileAddress absolute(std::uint32_t address) {
    return TileAddress(Absolute{address});
  }
  [[nodiscard]] static TileAddress repeat_pointer(std::uint16_t index, std::uint32_t offset) {
    return TileAddress(RepeatPointer{index, offset});
  }
  friend bool operator==(const TileAddress&, const TileAddress&) = default;
};

// A row of 32-bit words placed in tile memory, little-endian from `address`.
struct PlacedExchangeRow {
  std::uint32_t address = 0;
  std::vector<std::uint32_t> words;
  friend bool operator==(const PlacedExchangeRow&, const PlacedExchangeRow&) = default;
};

// Rewrites program word `word_offset` once per iteration of the enclosing
// repeat, taking the iteration's value from `values` (one word per iteration).
struct ExchangePatch {
  std::uint32_t word_offset = 0;
  PlacedExchangeRow values;
  friend bool operator==(const ExchangePatch&, const ExchangePatch&) = default;
};

// Before every run of its step, value k replaces the program word whose index
// is offset k.
struct ExchangeSetupPatch {
  PlacedExchangeRow offsets;
  PlacedExchangeRow values;
  friend bool operator==(const ExchangeSetupPatch&, const ExchangeSetupPatch&) = default;
};

// Runs the tile's placed exchange program for one phase. The program is called
// as a subroutine and returns through $m10, so its last word is 0x43A00000;
// an inactive tile's program is that single word.
struct ExchangeStep {
  bool active = false;
  std::uint32_t incoming_base = 0;  // written to control register 0xA4 first
  PlacedExchangeRow program;
  std::optional<ExchangeSetupPatch> setup_patch;
  std::vector<ExchangePatch> repeat_patches;  // only inside a repeat body
  StepProfile profile;
  friend bool operator==(const ExchangeStep&, const ExchangeStep&) = default;
};

// Calls `symbol` with the output address in $m2, input k in $m(3 + k) and
// argument k in $m(3 + inputs + k). At least one input; inputs plus arguments
// at most 7.
struct ComputeStep {
  std::string symbol;
  TileAddress output_address;
  std::vector<TileAddress> input_addresses;
  std::vector<std::uint32_t> arguments;
  StepProfile profile;
  friend bool operator==(const ComputeStep&, const ComputeStep&) = default;
};

// A pointer of a repeat: `initial_address` in the first iteration, advanced by
// `stride_bytes` (32-bit arithmetic on the tile) after every iteration.
struct RepeatPointer {
  std::uint32_t initial_address = 0;
  std::uint32_t stride_bytes = 0;
  friend bool operator==(const RepeatPointer&, const RepeatPointer&) = default;
};

struct TileStep;

// Runs `body` `count` times (at least once); the body holds no further repeat.
struct RepeatStep {
  std::uint32_t count = 0;
  std::vector<RepeatPointer> iterated_pointers;
  std::vector<TileStep> body;
  StepProfile profile;
  friend bool operator==(const RepeatStep&, const RepeatStep&) = default;
};

// TileStep::Exchange, TileStep::Compute or TileStep::Repeat, in that order.
struct TileStep : std::variant<ExchangeStep, ComputeStep, RepeatStep> {
  using Exchange = ExchangeStep;
  using Compute = ComputeStep;
  using Repeat = RepeatStep;
  using variant::variant;
  friend bool operator==(const TileStep&, const TileStep&) = default;
};

struct TileProgram {
  std::uint16_t tile = 0;  // logical tile number; only used in messages
  std::vector<TileStep> steps;
  friend bool operator==(const TileProgram&, const TileProgram&) = default;
};

// One host phase: an active tile hands `address` and its run table to the
// runtime's host-run routine, an inactive one hands `address` to the
// repeat-call routine.
struct HostPhase {
  std::uint32_t address = 0;
  bool active = false;
  std::optional<std::uint32_t> run_table;  // required when active
  friend bool operator==(const HostPhase&, const HostPhase&) = default;
};

// Phases shared by every tile: `initialize` once at start-up, `inputs` before
// and `outputs` after the steps of every invocation.
struct HostProgram {
  std::vector<HostPhase> initialize;
  std::vector<HostPhase> inputs;
  std::vector<HostPhase> outputs;
  friend bool operator==(const HostProgram&, const HostProgram&) = default;
};

struct CodegenOptions {
  // Where the generated bytes will be placed; every branch target is computed
  // from it, so the code must be placed exactly there.
  std::uint32_t code_address = 0;
  std::uint32_t invocations = 1;  // at least 1
  std::optional<std::uint32_t> initial_profile_address;
  std::optional<std::uint32_t> final_profile_address;
  friend bool operator==(const CodegenOptions&, const CodegenOptions&) = default;
};

struct GeneratedProgram {
  // Every instruction word little-endian, in order, for `code_address`.
  std::vector<std::uint8_t> bytes;
  // Every row the code relies on, one per address, in ascending address order.
  std::vector<PlacedExchangeRow> exchange_rows;
  friend bool operator==(const GeneratedProgram&, const GeneratedProgram&) = default;
};

}  // namespace ipu_codegen
