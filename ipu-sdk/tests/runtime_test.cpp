// Tests that run device/static_runtime.S: assembled by popc's assembler,
// linked exactly as the package builder links it (its six externals, both
// placement regions, the entry and the retained list), placed in a tile with
// the two-word entry stub at 0x4c010 and run in the tile interpreter. The
// programs are emitted by code generation wherever it emits the calls.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ipu_codegen/emit.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_isa/interpreter.hpp"
#include "ipu_package_builder/kernel_plan.hpp"
#include "ipu_package_builder/package.hpp"
#include "ipu_sdk/assembler.hpp"
#include "ipu_sdk/elf_writer.hpp"
#include "support/file.hpp"

namespace ipu_sdk {
namespace {

using ipu_codegen::ComputeStep;
using ipu_codegen::RepeatStep;
using ipu_codegen::TileAddress;
using ipu_codegen::TileProgram;
using ipu_codegen::TileStep;
using ipu_isa::ContextState;
using ipu_isa::Opcode;

// Used twice, and the two uses must agree: it is linked into the runtime as the program's address,
// and it is where place() writes the code and what the emitter is told as code address.
constexpr std::uint32_t program_address = 0x60000;
// Reads 0 until the runtime's complete routine stores 1 here. Like the stack base, it lies between
// the two regions the linked segments may occupy, so loading the image does not touch it.
constexpr std::uint32_t completion = 0x58000;
constexpr std::uint32_t stack_base = 0x580e0;
// The runtime's externals are built from this number, while the context runs under the physical
// one below.
constexpr std::uint32_t logical_tile = 3;
constexpr std::uint32_t physical_tile = 66;  // where the C600 puts logical tile 3

// Assembles the source and writes it as a relocatable ELF file. A failure at either step is
// recorded against the test and gives an empty vector.
std::vector<std::uint8_t> object_of(std::string_view source, std::string_view name) {
  auto object = assemble(source, name);
  EXPECT_TRUE(object.has_value()) << (object ? "" : object.error().display());
  if (!object) return {};
  auto elf = write_relocatable(*object);
  EXPECT_TRUE(elf.has_value()) << (elf ? "" : elf.error().display());
  return elf.value_or(std::vector<std::uint8_t>{});
}

std::vector<std::uint8_t> runtime_object() {
  auto source = support::read_file("device/static_runtime.S", support::input_limit);
  EXPECT_TRUE(source.has_value()) << "run from the repository root";
  if (!source) return {};
  return object_of({reinterpret_cast<const char*>(source->data()), source->size()},
                   "device/static_runtime.S");
}

// A kernel for the tests: adds one to the word at its output address ($m2)
// and, like every routine called from a repeat body, keeps $m11.
constexpr std::string_view count_kernel = R"(
    .section .text.test_count, "ax", @progbits
    .globl test_count
    .type test_count, @function
test_count:
    ld32 $m0, $m2, $m15, 0
    add $m0, $m0, 1
    st32 $m0, $m2, $m15, 0
    br $m10

// A host phase: counts its calls at 0x64000 and adds $m2 to 0x64004.
    .globl test_phase
    .type test_phase, @function
test_phase:
    setzi $m1, 0x64000
    ld32 $m0, $m1, $m15, 0
    add $m0, $m0, 1
    st32 $m0, $m1, $m15, 0
    ld32 $m0, $m1, $m15, 1
    sub $m3, $m15, $m2
    sub $m0, $m0, $m3
    st32 $m0, $m1, $m15, 1
    br $m10
)";

// All that one run needs: the linked image to look up symbols in, the context that executes, and
// the memory it executes from. Tests read the memory after the run to see what the programs
// stored.
struct Tile {
  ipu_elf::LinkedImage linked;
  ipu_isa::TileContext context;
  ipu_isa::TileMemory memory;

  std::uint32_t symbol(const std::string& name) const {
    // The name must be in the linked image, or value() fails. A routine that the link would drop,
    // such as the breakcheck, has to be passed to linked_tile as retained before it can be looked
    // up.
    return linked.symbols.value_of(name).value();
  }
  std::uint32_t word(std::uint32_t address) const {
    // A failed read shows as 0xDEAD rather than 0, so it cannot pass for a word that was left
    // untouched.
    return memory.read32(address).value_or(0xDEAD);
  }
};

// Links the runtime (and the test kernel) for logical tile 3 and loads it
// with the stub; the program is placed later, once it has been emitted
// against the linked symbols.
Tile linked_tile(std::vector<std::string> retained = {},
                 const std::function<void(ipu_codegen::RuntimeExternals&)>& change = {}) {
  Tile tile;
  std::vector<std::vector<std::uint8_t>> objects{runtime_object(),
                                                 object_of(count_kernel, "kernel.S")};
  // These two are kept in every test. Sorting comes first because std::unique removes only
  // neighbouring duplicates; a caller may therefore name one of them again without the list
  // holding it twice.
  retained.insert(retained.end(), {"korvane_static_complete", "korvane_static_worker_barrier"});
  std::sort(retained.begin(), retained.end());
  retained.erase(std::unique(retained.begin(), retained.end()), retained.end());
  auto externals =
      ipu_codegen::runtime_symbols(support::LogicalTile{logical_tile}, program_address, 0);
  EXPECT_TRUE(externals.has_value());
  // The change is applied after the correct values are made and before the link, so an overridden
  // value ends up in the linked runtime just as a wrong build would put it there.
  if (change) change(*externals);
  auto linked = ipu_codegen::link_runtime(objects, std::move(*externals),
                                          ipu_codegen::KernelBuildPlan{}, retained);
  EXPECT_TRUE(linked.has_value()) << (linked ? "" : support::report(linked.error()));
  // The failure is already recorded; the caller gets a tile with no image, no stub and a context
  // that was not started.
  if (!linked) return tile;
  tile.linked = std::move(*linked);
  // Segments are slices of one byte array: offset finds the bytes in the image and address says
  // where they go in the tile.
  for (const auto& segment : tile.linked.segments) {
    const std::span<const std::uint8_t> bytes(tile.linked.bytes.data() + segment.offset,
                                              segment.size);
    EXPECT_TRUE(tile.memory.write(segment.address, bytes));
  }
  const std::int64_t entry = tile.linked.entry;
  // The stub is setzi $m0, entry followed by br $m0. Its two words fill 0x4C010 to 0x4C017, which
  // is why the low region for linked segments begins at 0x4C018.
  EXPECT_TRUE(tile.memory.write32(
      0x4C010, ipu_isa::encode(Opcode::Setzi, std::vector{std::int64_t{0}, entry}).value()));
  EXPECT_TRUE(tile.memory.write32(
      0x4C014, ipu_isa::encode(Opcode::Br, std::vector{std::int64_t{0}}).value()));
  // The physical number, not the logical one: the runtime works out the logical tile itself and
  // the breakcheck compares it with the linked values.
  tile.context.tile = physical_tile;
  // Execution starts at the stub and not at the linked entry, because the breakcheck also detects
  // a tile entered without it.
  tile.context.start(0x4C010);
  return tile;
}

void place(Tile& tile, const std::vector<std::uint8_t>& code) {
  EXPECT_TRUE(tile.memory.write(program_address, code));
}

// Needs a tile from linked_tile, as the emitter resolves its calls through the linked symbols. The
// code address in the given options is overwritten. A failed emit returns from this helper alone,
// so the calling test carries on with no program in place.
void place_emitted(Tile& tile, const TileProgram& program, ipu_codegen::HostProgram host = {},
                   ipu_codegen::CodegenOptions options = {}) {
  options.code_address = program_address;
  auto generated = ipu_codegen::emit(program, tile.linked.symbols, host, options);
  ASSERT_TRUE(generated.has_value()) << generated.error().display();
  place(tile, generated->bytes);
}

// Encodes one instruction, destination register first where there is one. An encoding error fails
// the test and yields the word 0.
std::uint32_t w(Opcode opcode, std::vector<std::int64_t> operands) {
  auto word = ipu_isa::encode(opcode, operands);
  EXPECT_TRUE(word.has_value()) << (word ? "" : word.error().display());
  return word.value_or(0);
}

// setzi for values that fit 20 bits, as in the tests' hand-written calls.
std::vector<std::uint8_t> code_of(const std::vector<std::uint32_t>& words) {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t word : words) {
    // Lowest byte first, the order in which the tile's memory holds a word: 0x12345678 becomes 78
    // 56 34 12.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
  }
  return bytes;
}

ComputeStep compute(std::string symbol, TileAddress output, std::vector<TileAddress> inputs,
                    std::vector<std::uint32_t> arguments = {}) {
  return ComputeStep{std::move(symbol), output, std::move(inputs), std::move(arguments), {}};
}

// Follows the whole path of a correct tile: stub, start routine, emitted program, breakcheck, trap
// 0. The breakcheck must be retained explicitly, since nothing else keeps it in the link.
TEST(StaticRuntime, BreakcheckTrapsWithPatchedBreak0) {
  Tile tile = linked_tile({"korvane_static_breakcheck"});
  // The probe's step: output and single input 0x4c000, no arguments.
  place_emitted(tile,
                TileProgram{0,
                            {compute("korvane_static_breakcheck", TileAddress::absolute(0x4C000),
                                     {TileAddress::absolute(0x4C000)})}});
  const auto result = ipu_isa::run(tile.context, tile.memory, 10000);
  EXPECT_EQ(result.reason, ipu_isa::StopReason::Trapped);
  EXPECT_EQ(tile.context.state, ContextState::Trapped);
  EXPECT_EQ(tile.context.status, 0x20u);
  EXPECT_EQ(ipu_isa::architecture_name(tile.context.exception()), "TEXCPT_PBRK0");
  // The trap follows the routine's checks of its call.
  EXPECT_GT(tile.context.pc, tile.symbol("korvane_static_breakcheck"));
  // The program counter stays on the trapping instruction, so the word it points at is the trap
  // itself.
  EXPECT_EQ(ipu_isa::disassemble(tile.word(tile.context.pc)), "trap 0");
  // Still zero because the trap came before the program could reach the complete routine.
  EXPECT_EQ(tile.word(completion), 0u);
  // The start routine's work, as a debugger finds it at the trap.
  EXPECT_EQ(tile.context.m[11], stack_base);
  EXPECT_EQ(tile.context.m[15], 0u);
  // Six consecutive words from the stack base on. For logical tile 3 the first two are 3 * 8 = 24
  // and 4 * 8 = 32; the program address, a zero staging address, the completion word and the stack
  // base follow.
  const std::vector<std::uint32_t> record{
      logical_tile * 8, (logical_tile + 1) * 8, program_address, 0, completion, stack_base};
  for (std::size_t i = 0; i < record.size(); ++i) {
    EXPECT_EQ(tile.word(stack_base + 4 * static_cast<std::uint32_t>(i)), record[i]) << i;
  }
}

// Every way a tile can be built otherwise than the package builder means
// ends in TEXCPT_PBRK1 before the probe's trap, so a probe of every tile
// shows each such tile.
TEST(StaticRuntime, EachMisbuiltTileTrapsWithPatchedBreak1) {
  using Externals = ipu_codegen::RuntimeExternals;
  // A case spoils the tile in one of two places: externals changes values before the link, tile
  // changes memory or context after the code is placed. An empty externals function leaves the
  // correct values.
  struct Case {
    const char* name;
    std::function<void(Externals&)> externals;
    std::function<void(Tile&)> tile;  // after the probe's code is placed
  };
  const auto set = [](const char* symbol, std::uint32_t value) {
    // Captures by copy, because the returned function is called long after set() has returned.
    return [=](Externals& e) { e[symbol] = value; };
  };
  const auto nothing = [](Tile&) {};
  // Takes a function rather than a finished word, since words such as the shifted entry depend on
  // an image that is linked only when the case runs.
  const auto stub = [](std::uint32_t at, auto word_of) {
    return [=](Tile& t) { ASSERT_TRUE(t.memory.write32(at, word_of(t))); };
  };
  const std::vector<Case> cases{
      {"another tile's sync context", set("korvane_static_worker_sync_context", 2 * 8), nothing},
      {"another tile's PRNG seed", set("korvane_static_prng_seed", 5 * 8), nothing},
      {"the physical tile's number in both",
       [](Externals& e) {
         // These two values agree with each other, so comparing them alone would not show the
         // mistake. They are 66 * 8 = 528 and 67 * 8 = 536, where logical tile 3 needs 24 and 32.
         e["korvane_static_worker_sync_context"] = physical_tile * 8;
         e["korvane_static_prng_seed"] = (physical_tile + 1) * 8;
       },
       nothing},
      {"a stack base 4 bytes off", set("korvane_static_worker_stack_base", stack_base + 4),
       nothing},
      {"a completion word elsewhere", set("korvane_static_completion", completion + 4), nothing},
      {"a host staging address", set("korvane_static_host_staging", 0x50000), nothing},
      {"a program address 4 bytes off", set("korvane_static_program", program_address + 4),
       nothing},
      {"run on another tile", {}, [](Tile& t) { t.context.tile = physical_tile + 1; }},
      {"a stub entering 4 bytes late",
       {},
       stub(0x4C010,
            [](Tile& t) {
              return w(Opcode::Setzi, {0, std::int64_t{t.linked.entry} + 4});
            })},
      {"a stub through another register",
       {},
       [](Tile& t) {
         // Both stub words change together, so the tile still arrives at the right entry; the only
         // difference is that the address travels in $m1 instead of $m0.
         ASSERT_TRUE(t.memory.write32(0x4C010, w(Opcode::Setzi, {1, t.linked.entry})));
         ASSERT_TRUE(t.memory.write32(0x4C014, w(Opcode::Br, {1})));
       }},
      {"entered without the stub", {}, [](Tile& t) { t.context.start(t.linked.entry); }},
      {"another output address",
       {},
       stub(program_address,
            [](Tile&) {
              // The emitted step begins with three words: the output address into $m2, the input
              // address into $m3, then the call. This case and the next two each replace one of
              // them.
              return w(Opcode::Setzi, {2, 0x4C004});
            })},
      {"another input address",
       {},
       stub(program_address + 4,
            [](Tile&) {
              return w(Opcode::Setzi, {3, 0x4C004});
            })},
      {"called from another link register",
       {},
       stub(program_address + 8,
            [](Tile& t) {
              // The target is unchanged and only the link register differs: compute routines
              // return through $m10, while this call leaves its return address in $m9.
              return w(Opcode::Call, {9, t.symbol("korvane_static_breakcheck")});
            })},
  };
  for (const Case& c : cases) {
    // Each case gets a newly linked tile, so a change made by one cannot reach the next.
    Tile tile = linked_tile({"korvane_static_breakcheck"}, c.externals);
    place_emitted(tile,
                  TileProgram{0,
                              {compute("korvane_static_breakcheck", TileAddress::absolute(0x4C000),
                                       {TileAddress::absolute(0x4C000)})}});
    // Has to come after the program is placed, or the emitted code would overwrite the cases that
    // patch its words.
    c.tile(tile);
    const auto result = ipu_isa::run(tile.context, tile.memory, 10000);
    EXPECT_EQ(result.reason, ipu_isa::StopReason::Trapped) << c.name;
    // The exception and the instruction are both checked: together they show that a failed check
    // reached trap 1 and not the probe's normal trap 0.
    EXPECT_EQ(ipu_isa::architecture_name(tile.context.exception()), "TEXCPT_PBRK1") << c.name;
    EXPECT_EQ(ipu_isa::disassemble(tile.word(tile.context.pc)), "trap 1") << c.name;
  }
}

// The runtime derives each tile's logical number from its physical one as
// the C600 numbers them: every tile of the card passes with its own values.
TEST(StaticRuntime, EveryTileOfTheCardPassesWithItsOwnValues) {
  const auto topology = ipu_exchange::Topology::c600();
  for (std::uint16_t logical = 0; logical < topology.tile_count(); ++logical) {
    Tile t = linked_tile({"korvane_static_breakcheck"}, [&](ipu_codegen::RuntimeExternals& e) {
      // Replaces the values linked_tile made for logical tile 3 with those of the tile at hand.
      // Tile 0, for example, gets 0 and 8.
      e["korvane_static_worker_sync_context"] = std::uint32_t{logical} * 8;
      e["korvane_static_prng_seed"] = (std::uint32_t{logical} + 1) * 8;
    });
    place_emitted(t,
                  TileProgram{logical,
                              {compute("korvane_static_breakcheck", TileAddress::absolute(0x4C000),
                                       {TileAddress::absolute(0x4C000)})}});
    // linked_tile always sets the physical number of logical tile 3, so it must be replaced before
    // the run to match the values linked above.
    t.context.tile = topology.physical(support::LogicalTile{logical}).value().number();
    (void)ipu_isa::run(t.context, t.memory, 10000);
    // Stops at the first tile that fails, and the message gives its logical number.
    ASSERT_EQ(ipu_isa::architecture_name(t.context.exception()), "TEXCPT_PBRK0") << logical;
  }
}

TEST(StaticRuntime, CompleteStoresOneAndHalts) {
  Tile tile = linked_tile();
  // With no steps, the program has nothing to do but reach the complete routine, so the run shows
  // the start and finish alone.
  place_emitted(tile, TileProgram{0, {}});
  const auto result = ipu_isa::run(tile.context, tile.memory, 10000);
  EXPECT_EQ(result.reason, ipu_isa::StopReason::Halted);
  EXPECT_EQ(tile.context.state, ContextState::Stopped);
  EXPECT_EQ(tile.context.status, 0u);
  EXPECT_EQ(tile.word(completion), 1u);
  // The neighbouring word stays zero, so the store was a single word wide.
  EXPECT_EQ(tile.word(completion + 4), 0u);
}

TEST(StaticRuntime, CopyTableCopiesEveryPairAndResumesAfterIt) {
  Tile tile = linked_tile({"korvane_static_copy_u16"});
  // The pairs are source and destination of one halfword each, out of order and in both halves of
  // a word. 0x1111 at 0x61000 goes to 0x62002 and 0x2222 at 0x61002 to 0x62000, so the word at
  // 0x62000 reads 0x11112222. 0x3333 goes to 0x62006, the upper half of a word whose lower half
  // keeps 0xBBBB.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs{{0x61000, 0x62002},
                                                                   {0x61002, 0x62000},
                                                                   {0x61006, 0x62100},
                                                                   {0x61004, 0x62006}};
  ASSERT_TRUE(tile.memory.write32(0x61000, 0x22221111));
  ASSERT_TRUE(tile.memory.write32(0x61004, 0x44443333));
  ASSERT_TRUE(tile.memory.write32(0x62004, 0xAAAABBBB));
  TileProgram program{0, {}};
  // Four separate steps with the same routine are given to the emitter, which joins them into one
  // call with a table.
  for (const auto& [from, to] : pairs) {
    program.steps.emplace_back(compute("korvane_static_copy_u16", TileAddress::absolute(to),
                                       {TileAddress::absolute(from)}, {1}));
  }
  place_emitted(tile, program);
  // One table of four pairs: setzi $m4, 4, the call, then eight words.
  ASSERT_EQ(ipu_isa::disassemble(tile.word(program_address)), "setzi $m4, 0x4");
  const auto result = ipu_isa::run(tile.context, tile.memory, 10000);
  ASSERT_EQ(result.reason, ipu_isa::StopReason::Halted);
  // The table sits in the code right after the call, so the routine must return past its eight
  // words. Completion shows that it did and did not run the table as instructions.
  EXPECT_EQ(tile.word(completion), 1u);
  EXPECT_EQ(tile.word(0x62000), 0x11112222u);
  EXPECT_EQ(tile.word(0x62004), 0x3333BBBBu);  // only the low half was a destination
  EXPECT_EQ(tile.word(0x62100), 0x00004444u);
  EXPECT_EQ(tile.word(0x61000), 0x22221111u);
  EXPECT_EQ(tile.context.m[11], stack_base);
}

TEST(StaticRuntime, PatchRowRewritesTheNamedWords) {
  Tile tile = linked_tile();
  // Each word starts with its own index in it, so a patch that lands on the wrong word can be
  // seen.
  for (std::uint32_t i = 0; i < 8; ++i)
    ASSERT_TRUE(tile.memory.write32(0x61000 + 4 * i, 0x100 + i));
  // Offsets 6, 1, 3 get values 0xA, 0xB, 0xC.
  for (std::uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(tile.memory.write32(0x61100 + 4 * i, std::vector<std::uint32_t>{6, 1, 3}[i]));
    ASSERT_TRUE(tile.memory.write32(0x61200 + 4 * i, 0xA + i));
  }
  // A hand-written call: $m2 is the row, $m3 the offsets, $m4 the values and $m5 their number,
  // with the link in $m9. Offsets count words, so offset 6 patches 0x61000 + 6 * 4 = 0x61018. The
  // program then branches to the complete routine itself, as no emitted ending does it.
  place(tile, code_of({
                  w(Opcode::Setzi, {2, 0x61000}),
                  w(Opcode::Setzi, {3, 0x61100}),
                  w(Opcode::Setzi, {4, 0x61200}),
                  w(Opcode::Setzi, {5, 3}),
                  w(Opcode::Call, {9, tile.symbol("korvane_static_patch_row")}),
                  w(Opcode::Setzi, {0, tile.symbol("korvane_static_complete")}),
                  w(Opcode::Br, {0}),
              }));
  ASSERT_EQ(ipu_isa::run(tile.context, tile.memory, 10000).reason, ipu_isa::StopReason::Halted);
  const std::vector<std::uint32_t> expected{0x100, 0xB, 0x102, 0xC, 0x104, 0x105, 0xA, 0x107};
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(tile.word(0x61000 + 4 * i), expected[i]) << i;
  // The word just past the row must stay untouched.
  EXPECT_EQ(tile.word(0x61020), 0u);
}

TEST(StaticRuntime, PatchWordTakesTheValueOfTheCurrentIteration) {
  struct Case {
    // Counts down as a repeat does, so the index of the value is the repeat count minus this: 4 -
    // 4 = 0 picks 0x50 and 4 - 1 = 3 picks 0x53.
    std::int64_t remaining;
    std::uint32_t value;
  };
  // Repeat count 4, values 0x50.. 0x53: remaining 4 is the first iteration.
  for (const Case c : {Case{4, 0x50}, Case{3, 0x51}, Case{1, 0x53}}) {
    Tile tile = linked_tile();
    for (std::uint32_t i = 0; i < 4; ++i)
      ASSERT_TRUE(tile.memory.write32(0x61200 + 4 * i, 0x50 + i));
    // Marks the word just below the patched one at 0x61014; together with the zero above it, this
    // shows that one word alone was written.
    ASSERT_TRUE(tile.memory.write32(0x61010, 0x77));
    place(tile, code_of({
                    w(Opcode::Setzi, {2, 0x61014}),
                    w(Opcode::Setzi, {3, 0x61200}),
                    w(Opcode::Setzi, {4, c.remaining}),
                    w(Opcode::Setzi, {5, 4}),
                    w(Opcode::Call, {9, tile.symbol("korvane_static_patch_word")}),
                    w(Opcode::Setzi, {0, tile.symbol("korvane_static_complete")}),
                    w(Opcode::Br, {0}),
                }));
    ASSERT_EQ(ipu_isa::run(tile.context, tile.memory, 10000).reason, ipu_isa::StopReason::Halted);
    EXPECT_EQ(tile.word(0x61014), c.value) << c.remaining;
    EXPECT_EQ(tile.word(0x61010), 0x77u);
    EXPECT_EQ(tile.word(0x61018), 0u);
  }
}

TEST(StaticRuntime, SampleCycleStoresIncreasingCounts) {
  Tile tile = linked_tile({"test_count"});
  ComputeStep step =
      compute("test_count", TileAddress::absolute(0x63000), {TileAddress::absolute(0x63000)});
  // The step's two samples go between the program's initial sample at 0x62000 and its final one at
  // 0x6200C, so address order is also time order.
  step.profile = {0x62004, 0x62008};
  ipu_codegen::CodegenOptions options;
  options.initial_profile_address = 0x62000;
  options.final_profile_address = 0x6200C;
  place_emitted(tile, TileProgram{0, {step}}, {}, options);
  ASSERT_EQ(ipu_isa::run(tile.context, tile.memory, 10000).reason, ipu_isa::StopReason::Halted);
  std::uint32_t previous = 0;
  for (std::uint32_t at = 0x62000; at <= 0x6200C; at += 4) {
    // Strictly greater, starting from 0, so the first sample must be nonzero and a sample that was
    // never stored fails.
    EXPECT_GT(tile.word(at), previous) << std::hex << at;
    previous = tile.word(at);
  }
  EXPECT_EQ(tile.word(0x63000), 1u);
}

TEST(StaticRuntime, EmittedRepeatRunsItsBodyCountTimes) {
  Tile tile = linked_tile({"test_count"});
  RepeatStep repeat;
  repeat.count = 5;
  // The pointer starts at 0x63000 and moves 4 bytes per iteration. Five iterations reach 0x63010,
  // and 0x63014 must stay zero.
  repeat.iterated_pointers = {{0x63000, 4}};
  repeat.body.emplace_back(
      compute("test_count", TileAddress::repeat_pointer(0, 0), {TileAddress::absolute(0x70000)}));
  // The second step has a fixed output, so its word counts the iterations, while each word under
  // the moving pointer is raised once. The input address does not matter, because test_count uses
  // its output alone.
  repeat.body.emplace_back(
      compute("test_count", TileAddress::absolute(0x63100), {TileAddress::absolute(0x70000)}));
  place_emitted(tile, TileProgram{0, {TileStep(repeat)}});
  ASSERT_EQ(ipu_isa::run(tile.context, tile.memory, 100000).reason, ipu_isa::StopReason::Halted);
  for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(tile.word(0x63000 + 4 * i), 1u) << i;
  EXPECT_EQ(tile.word(0x63014), 0u);
  EXPECT_EQ(tile.word(0x63100), 5u);
  EXPECT_EQ(tile.word(completion), 1u);
  EXPECT_EQ(tile.context.m[11], stack_base);  // the frame was released
}

TEST(StaticRuntime, HostPhasesCallTheirRoutines) {
  Tile tile = linked_tile({"test_phase"});
  const std::uint32_t phase = tile.symbol("test_phase");
  // The run table holds one word for each active phase, which the routine receives in $m2.
  ASSERT_TRUE(tile.memory.write32(0x64100, 5));
  ASSERT_TRUE(tile.memory.write32(0x64104, 7));
  ipu_codegen::HostProgram host;
  // An inactive run of two phases (two calls), then an active run of two
  // phases over the run table (5, 7).
  host.initialize = {{phase, false, std::nullopt},
                     {phase, false, std::nullopt},
                     {phase, true, 0x64100},
                     {phase, true, 0x64100}};
  place_emitted(tile, TileProgram{0, {}}, host);
  ASSERT_EQ(ipu_isa::run(tile.context, tile.memory, 100000).reason, ipu_isa::StopReason::Halted);
  // Two inactive and two active phases make four calls.
  EXPECT_EQ(tile.word(0x64000), 4u);
  EXPECT_EQ(tile.context.m[11], stack_base);
  EXPECT_EQ(tile.word(completion), 1u);
  // The inactive calls see $m2 = 2 (the run length); the active ones 5 and 7.
  EXPECT_EQ(tile.word(0x64004), 2u + 2u + 5u + 7u);
}

// Links with the default retained list, so what remains is what the link keeps without being asked
// for it by a test.
TEST(StaticRuntime, UnusedRoutinesAreDroppedAndHelpersKept) {
  Tile tile = linked_tile();
  for (const char* kept :
       {"korvane_static_start", "korvane_static_complete", "korvane_static_worker_barrier",
        "korvane_static_sample_cycle", "korvane_static_host_run", "korvane_static_repeat_call",
        "korvane_static_patch_row", "korvane_static_patch_word"}) {
    EXPECT_TRUE(tile.linked.symbols.contains(kept)) << kept;
  }
  EXPECT_FALSE(tile.linked.symbols.contains("korvane_static_breakcheck"));
  EXPECT_FALSE(tile.linked.symbols.contains("korvane_static_copy_u16"));
  for (const auto& segment : tile.linked.segments) {
    // Each segment must lie wholly inside one region: the low one begins right after the entry
    // stub, and the gap up to 0x5C000 holds the completion word and the stack base.
    const bool low = segment.address >= 0x4C018 && segment.address + segment.size <= 0x50000;
    const bool high = segment.address >= 0x5C000 && segment.address + segment.size <= 0x80000;
    EXPECT_TRUE(low || high) << std::hex << segment.address;
  }
}

}  // namespace
}  // namespace ipu_sdk
