/*
 * Compares the words emitted for host phases and exchange patches with hand-encoded instruction
 * words. Small helpers build the expected call sequences from their arguments, and the emitters
 * append to a TileCode whose words are then checked. A shared symbol table gives the routine
 * addresses; tests erase entries from a copy, or pass an empty table, to get the missing-symbol
 * errors. Two tests use the whole emit path instead, where the phase lists surround the invocation
 * loop.
 */
#include "ipu_codegen/host_phases.hpp"

#include <gtest/gtest.h>

#include "emit_fixtures.hpp"

namespace {

using namespace ipu_codegen;
using namespace ipu_codegen::testing;
using Words = std::vector<std::uint32_t>;

constexpr std::uint32_t host_run = 0x4C380;
constexpr std::uint32_t repeat_call = 0x4C300;

const SymbolTable symbols{
    {"korvane_static_complete", 0x4C200},        {"korvane_static_host_run", host_run},
    {"korvane_static_repeat_call", repeat_call}, {"korvane_static_patch_row", 0x4C900},
    {"korvane_static_patch_word", 0x4CA00},
};

// setzi $m2, $m3[, $m4] then the call with link $m9.
Words host_run_call(std::uint32_t length, std::uint32_t table, std::uint32_t address) {
  // Arguments are ORed into the low bits, so a value wider than 20 bits would spoil the register
  // field. The call holds its target in words: 0x4C380 >> 2 is 0x130E0, giving 0x189130E0.
  return {0x19200000 | length, 0x19300000 | table, 0x19400000 | address,
          0x18900000 | host_run >> 2};
}
Words repeat_call_call(std::uint32_t length, std::uint32_t address) {
  return {0x19200000 | length, 0x19300000 | address, 0x18900000 | repeat_call >> 2};
}
Words concat(std::initializer_list<Words> parts) {
  Words out;
  for (const Words& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

struct PhaseCase {
  const char* name;
  std::vector<HostPhase> phases;
  Words words;
};

// An active run ends when the address changes and takes its table from its first phase, so the
// second phase at x needs none. An inactive run ignores address changes and tables: x then y gives
// one call with count 2 and address x. A change of kind ends a run even at the same address.
TEST(HostPhases, RunsAreGroupedByKindAndActiveAddress) {
  const std::uint32_t x = 0x4C800, y = 0x4C900, z = 0x4CA00, t = 0x60000, u = 0x60100;
  const PhaseCase cases[] = {
      {"none", {}, {}},
      {"active runs split by address",
       {{x, true, t}, {x, true, std::nullopt}, {y, true, u}},
       concat({host_run_call(2, t, x), host_run_call(1, u, y)})},
      {"inactive run over any addresses",
       {{x, false, std::nullopt}, {y, false, std::nullopt}, {z, true, t}},
       concat({repeat_call_call(2, x), host_run_call(1, t, z)})},
      {"inactive run of two",
       {{x, false, std::nullopt}, {x, false, t}},
       {0x19200002, 0x1934C800, 0x189130C0}},
      {"kinds alternate",
       {{x, true, t}, {x, false, std::nullopt}, {x, true, u}},
       concat({host_run_call(1, t, x), repeat_call_call(1, x), host_run_call(1, u, x)})},
  };
  for (const auto& c : cases) {
    TileCode code;
    const auto status = emit_host_phases(code, symbols, c.phases);
    ASSERT_TRUE(status) << c.name << ": " << status.error().display();
    EXPECT_EQ(code.words, c.words) << c.name;
  }
}

TEST(HostPhases, RoutinesAreNeededOnlyForTheKindsPresent) {
  SymbolTable inactive_only = symbols;
  inactive_only.erase("korvane_static_host_run");
  TileCode code;
  EXPECT_TRUE(emit_host_phases(code, inactive_only, std::vector<HostPhase>{{0x4C800, false, {}}}));
  // An empty list emits no call, so it needs no symbols at all.
  EXPECT_TRUE(emit_host_phases(code, SymbolTable{}, {}));

  const std::vector<HostPhase> active{{0x4C800, true, 0x60000}};
  TileCode refused;
  const auto missing = emit_host_phases(refused, inactive_only, active);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "invalid tile program: missing runtime symbol korvane_static_host_run");
  // The active phase comes first and its routine is present, so the refusal comes from the
  // inactive phase behind it.
  SymbolTable active_only = symbols;
  active_only.erase("korvane_static_repeat_call");
  const auto mixed =
      emit_host_phases(refused, active_only, std::vector<HostPhase>{{0, true, 1}, {0, false, {}}});
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().display(),
            "invalid tile program: missing runtime symbol korvane_static_repeat_call");
}

// The phase without a table opens its run here, unlike the second phase at x in the grouping test,
// which is accepted.
TEST(HostPhases, AnActivePhaseWithoutARunTableIsRefused) {
  const HostProgram host{{}, {{0x4C800, true, std::nullopt}}, {}};
  const auto generated = emit(TileProgram{0, {}}, symbols, host, at(0x4C100));
  ASSERT_FALSE(generated);
  EXPECT_EQ(generated.error().display(),
            "invalid tile program: active host phase has no run table");
}

// Three words for initialize and three that open the frame and store the count fill 0x4C100 to
// 0x4C117, so the loop starts at 0x4C118. The exit branch 0x13013052 holds word address 0x13052,
// byte address 0x4C148, where the frame is popped. An extra word before the loop would move both
// targets.
TEST(HostPhases, EmitPlacesEachPhaseListAroundTheInvocationLoop) {
  const HostProgram host{{{0x1000, false, {}}}, {{0x2000, false, {}}}, {{0x3000, false, {}}}};
  const auto generated = emit(TileProgram{0, {}}, symbols, host, at(0x4C100, 2));
  ASSERT_TRUE(generated) << generated.error().display();
  // initialize runs once before the counter; inputs starts the loop at 0x4C118;
  // outputs ends it, before the decrement.
  EXPECT_EQ(words_of(*generated),
            concat({repeat_call_call(1, 0x1000),
                    {0x22BBFFF8, 0x19000002, 0x4FB0F000},
                    repeat_call_call(1, 0x2000),
                    repeat_call_call(1, 0x3000),
                    {0x01B0F000, 0x2200FFFF, 0x4FB0F000, 0x13013052, 0x1904C118, 0x43000000,
                     0x22BB0008, 0x1904C200, 0x43000000}}));
}

TEST(ExchangePatches, SetupPatchHandsProgramRowsAndCountToPatchRow) {
  ExchangeStep step = exchange_step(true, 0, {0x61000, {1, 2, 0x43A00000}});
  const ExchangeSetupPatch patch{{0x62000, {0, 1}}, {0x62100, {7, 8}}};
  TileCode code;
  ASSERT_TRUE(emit_exchange_setup_patch(code, step, patch, symbols));
  EXPECT_EQ(code.words, (Words{0x19261000, 0x19362000, 0x19462100, 0x19500002, 0x18913240}));
  TileCode refused;
  const auto missing = emit_exchange_setup_patch(refused, step, patch, SymbolTable{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "invalid tile program: missing runtime symbol korvane_static_patch_row");
}

// Word 5 of the program at 0x61000 lies at 0x61000 + 4 * 5 = 0x61014. Calls follow list order, not
// offset order. The word 0x01B4F000 loads $m4 through $m11 at run time, while the count 3 is fixed
// in the code.
TEST(ExchangePatches, RepeatPatchesTargetTheirProgramWord) {
  ExchangeStep step = exchange_step(true, 0, {0x61000, {1, 2, 3, 4, 5, 6, 0x43A00000}});
  step.repeat_patches = {ExchangePatch{5, {0x63000, {1, 2, 3}}},
                         ExchangePatch{0, {0x63100, {4, 5, 6}}}};
  TileCode code;
  ASSERT_TRUE(emit_exchange_patches(code, step, 3, symbols));
  EXPECT_EQ(code.words, (Words{0x19261014, 0x19363000, 0x01B4F000, 0x19500003, 0x18913280,
                               0x19261000, 0x19363100, 0x01B4F000, 0x19500003, 0x18913280}));

  struct Overflow {
    std::uint32_t program_address;
    std::uint32_t word_offset;
    const char* display;
  };
  // 0x40000000 words times 4 is 2^32, so the byte offset itself wraps. In the second case the
  // offset is only 16 bytes, but 0xFFFFFFF0 + 16 wraps.
  const Overflow overflows[] = {
      {0x61000, 0x40000000, "invalid tile program: exchange patch offset overflow"},
      {0xFFFFFFF0, 4, "invalid tile program: exchange patch address overflow"},
  };
  for (const auto& o : overflows) {
    ExchangeStep wide = exchange_step(true, 0, {o.program_address, {1, 0x43A00000}});
    wide.repeat_patches = {ExchangePatch{o.word_offset, {0x63000, {1}}}};
    TileCode refused;
    const auto status = emit_exchange_patches(refused, wide, 1, symbols);
    ASSERT_FALSE(status) << o.display;
    EXPECT_EQ(status.error().display(), o.display);
  }
  TileCode refused;
  const auto missing = emit_exchange_patches(refused, step, 3, SymbolTable{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "invalid tile program: missing runtime symbol korvane_static_patch_word");
}

}  // namespace
