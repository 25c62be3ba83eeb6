// Tests of popc's assembler: the words and relocations it produces, that
// every instruction's disassembly assembles back to the same word, and the
// exact diagnostics for bad input.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "ipu_isa/instruction.hpp"
#include "ipu_sdk/assembler.hpp"
#include "support/bytes.hpp"
#include "support/file.hpp"

namespace ipu_sdk {
namespace {

// For sources that must assemble. EXPECT is used because ASSERT cannot return from a function with
// a result: on a refusal the test is marked failed and gets an empty object to carry on with.
// Tests of bad input call assemble() directly instead.
AssembledObject assembled(std::string_view source) {
  auto object = assemble(source, "t.S");
  EXPECT_TRUE(object.has_value()) << (object ? "" : object.error().display());
  return object.value_or(AssembledObject{});
}

// Reads the section as consecutive little-endian words. A tail shorter than four bytes is dropped,
// so 10 bytes give two words.
std::vector<std::uint32_t> words_of(const ObjectSection& section) {
  std::vector<std::uint32_t> words;
  // Written as i + 4 <= size rather than i <= size - 4, because the unsigned subtraction would
  // wrap for an empty section.
  for (std::size_t i = 0; i + 4 <= section.bytes.size(); i += 4) {
    words.push_back(support::load_le32(section.bytes.data() + i));
  }
  return words;
}

// The result refers into the object, so the object has to be a named variable that outlives it.
// The first section with the name wins.
const ObjectSection& section(const AssembledObject& object, std::string_view name) {
  for (const auto& s : object.sections) {
    if (s.name == name) return s;
  }
  // Static, so that the returned reference stays valid after the call. ADD_FAILURE does not stop
  // the test; the caller goes on with this empty section.
  static const ObjectSection none;
  ADD_FAILURE() << "no section " << name;
  return none;
}

// Gives the position that a relocation target of kind Section holds. A missing name yields 99,
// beyond the few sections these tests make, so it compares unequal to a real index; no failure is
// recorded here, and a caller that subscripts with the result needs the name to exist.
std::size_t section_index(const AssembledObject& object, std::string_view name) {
  for (std::size_t i = 0; i < object.sections.size(); ++i) {
    if (object.sections[i].name == name) return i;
  }
  return 99;
}

// The same lookup for symbols. The position in object.symbols is also what a relocation target of
// kind Symbol holds once build_object has rewritten it.
std::size_t symbol_index(const AssembledObject& object, std::string_view name) {
  for (std::size_t i = 0; i < object.symbols.size(); ++i) {
    if (object.symbols[i].name == name) return i;
  }
  return 99;
}

// Each operand here is a plain number, so the whole output is known in advance. The source also
// exercises both comment styles, a block comment across a line end and two statements separated by
// a semicolon.
TEST(Assembler, EncodesInstructionsAndData) {
  const auto object = assembled(R"(
    // comments of both kinds /* ignored */
    setzi $m0, 0x4c010      /* a block
                               comment over two lines */
    add $m11, $m11, -8; shl $m2, $m2, 12
    brz $m0, 0x4c124
    ld32 $m0, $m11, $m15, 1
    put 0xa4, $m8
    trap 0
    .balign 16
    .word 0x12345678, -1, 3 + 4 - 2
    .zero 3
    .balign 4, 0xff
    halt
  )");
  const auto& text = section(object, ".text");
  // The source names no section, so its output goes to .text, which comes with the alloc and exec
  // flags and without write.
  EXPECT_TRUE(text.exec && text.alloc && !text.write);
  // The section keeps the largest alignment requested: the later .balign 4 does not lower the 16.
  EXPECT_EQ(text.alignment, 16u);
  // Seven instructions end at byte 28, so .balign 16 adds one zero word. Three data words reach
  // 44, .zero 3 reaches 47, and .balign 4, 0xff adds a single 0xff byte, which is the top byte of
  // the little-endian word 0xFF000000. The branch stores its target divided by four: 0x4c124
  // becomes 0x13049.
  EXPECT_EQ(words_of(text),
            (std::vector<std::uint32_t>{0x1904C010, 0x22BBFFF8, 0x4222A00C, 0x13013049, 0x01B0F001,
                                        0x438080A4, 0x44000000, 0, 0x12345678, 0xFFFFFFFF, 5,
                                        0xFF000000, 0x45000000}));
  // Even the branch to an absolute address needs no relocation; only names lead to one.
  EXPECT_TRUE(text.relocations.empty());
}

// Offsets in .text.f: the two setzi at 0 and 4, .Lhere and brz at 8, call at 12, local and br at
// 16, end at 20. The expected offsets, addends and sizes below all follow from these.
TEST(Assembler, EmitsRelocationsForSymbolicValues) {
  const auto object = assembled(R"(
    .section .text.f, "ax", @progbits
    .globl f
    .type f, @function
f:  setzi $m0, external
    setzi $m1, .Lhere + 8
.Lhere:
    brz $m0, f
    call $m10, local
local:
    br $m10
    .size f, . - f
    .data
    .word external + 4, 7, local
    .bss
    .zero 64
  )");
  const std::size_t text = section_index(object, ".text.f");
  const auto& code = object.sections[text];
  ASSERT_EQ(code.relocations.size(), 4u);
  // Labels that are not global are addressed as their section plus an offset, so the relocation
  // needs no symbol for them. Global and undefined names are addressed through their symbol.
  const RelocationTarget to_text{RelocationTarget::Kind::Section, text};
  EXPECT_EQ(code.relocations[0],
            (ObjectRelocation{0,
                              reloc_setzi_immediate,
                              {RelocationTarget::Kind::Symbol, symbol_index(object, "external")},
                              0}));
  // .Lhere is at 8, and the + 8 of the expression brings the addend to 16.
  EXPECT_EQ(code.relocations[1], (ObjectRelocation{4, reloc_setzi_immediate, to_text, 16}));
  // f is defined at offset 0 of this very section, yet it goes through its symbol because it was
  // declared global.
  EXPECT_EQ(code.relocations[2],
            (ObjectRelocation{8,
                              reloc_branch_target,
                              {RelocationTarget::Kind::Symbol, symbol_index(object, "f")},
                              0}));
  // Also addend 16, but here it is simply the offset of local, after four instructions.
  EXPECT_EQ(code.relocations[3], (ObjectRelocation{12, reloc_branch_target, to_text, 16}));
  // The fields a relocation fills stay zero.
  EXPECT_EQ(words_of(code), (std::vector<std::uint32_t>{0x19000000, 0x19100000, 0x13000000,
                                                        0x18A00000, 0x43A00000}));

  const auto& data = section(object, ".data");
  EXPECT_TRUE(data.write && !data.exec);
  ASSERT_EQ(data.relocations.size(), 2u);
  EXPECT_EQ(data.relocations[0].type, reloc_word);
  EXPECT_EQ(data.relocations[0].addend, 4);
  // The middle word is the constant 7 and gets no relocation, so the second one sits at byte 8.
  // Its target is in another section, which makes no difference to the section-plus-offset form.
  EXPECT_EQ(data.relocations[1], (ObjectRelocation{8, reloc_word, to_text, 16}));
  EXPECT_EQ(words_of(data)[1], 7u);
  const auto& bss = section(object, ".bss");
  // A section without bytes counts its size only: 64 reserved, nothing stored.
  EXPECT_TRUE(bss.nobits);
  EXPECT_EQ(bss.size, 64u);
  EXPECT_TRUE(bss.bytes.empty());

  // Labels: f global with its size; local stays local; .Lhere is not emitted;
  // the undefined name becomes an undefined global.
  ASSERT_EQ(object.symbols.size(), 3u);
  const auto& f = object.symbols[symbol_index(object, "f")];
  EXPECT_EQ(f.binding, SymbolBinding::Global);
  EXPECT_EQ(f.type, SymbolType::Function);
  // From ".size f, . - f": five instructions of four bytes, with "." at 20 and f at 0.
  EXPECT_EQ(f.size, 20u);
  EXPECT_EQ(f.section, text);
  const auto& local = object.symbols[symbol_index(object, "local")];
  EXPECT_EQ(local.binding, SymbolBinding::Local);
  // A symbol's value is its offset within its section, not an address.
  EXPECT_EQ(local.value, 16u);
  const auto& external = object.symbols[symbol_index(object, "external")];
  EXPECT_EQ(external.binding, SymbolBinding::Global);
  // The absence of a section is what marks a symbol as undefined.
  EXPECT_EQ(external.section, std::nullopt);
}

// Comments and blank lines create nothing, not even the .text section that instructions would go
// to by default.
TEST(Assembler, EmptySourceGivesAnEmptyObject) {
  const auto object = assembled("  // nothing here\n\n");
  EXPECT_TRUE(object.sections.empty());
  EXPECT_TRUE(object.symbols.empty());
}

// The difference of two labels in one section is a constant, so it is written into the word
// directly.
TEST(Assembler, WeakSymbolsAndSectionDifferences) {
  const auto object = assembled(R"(
    .text
    .weak w
w:  halt
end:
    .word end - w, . - end
  )");
  EXPECT_EQ(object.symbols[symbol_index(object, "w")].binding, SymbolBinding::Weak);
  // w is 0 and end is 4, so the first word is 4. In the second, "." is the place of that word
  // itself, 8, and not the start of the directive: 8 - 4 is 4 again.
  EXPECT_EQ(words_of(section(object, ".text")), (std::vector<std::uint32_t>{0x45000000, 4, 4}));
}

// Assembling the disassembly of a word gives the word back, for a dense
// random sample of every entry's operand space.
TEST(Assembler, EveryInstructionRoundTrips) {
  // The fixed seed yields the same words on each run, so a failure can be repeated.
  std::mt19937 random(12345);
  std::string source;
  std::vector<std::string> lines;
  std::vector<std::uint32_t> expected;
  for (const auto& entry : ipu_isa::instruction_table) {
    for (int i = 0; i < 200; ++i) {
      // The entry's fixed bits come from match, and the random bits are let through only where
      // mask is clear, which is the operand space. Each word is therefore a valid form of this
      // entry.
      const std::uint32_t word = entry.match | (static_cast<std::uint32_t>(random()) & ~entry.mask);
      // Compares addresses, so decode has to return this very table row; the loop must bind entry
      // by reference for that. A row whose pattern overlapped another's would show up here.
      ASSERT_EQ(ipu_isa::decode(word), &entry);
      lines.push_back(ipu_isa::disassemble(word));
      source += lines.back() + "\n";
      expected.push_back(word);
    }
  }
  // Words that decode to no instruction disassemble to a .word line, which has to assemble back as
  // well. The last one shares its top byte with br but has a low bit set that br leaves clear.
  for (const char* invalid : {".word 0x00000000", ".word 0xffffffff", ".word 0x43000001"}) {
    lines.emplace_back(invalid);
    source += lines.back() + "\n";
  }
  // In the same order as the lines just added; expected and lines must stay parallel.
  expected.insert(expected.end(), {0u, 0xFFFFFFFFu, 0x43000001u});
  const auto object = assembled(source);
  const auto words = words_of(section(object, ".text"));
  // Fatal on a mismatch, because the loop below indexes lines by the position of the word.
  ASSERT_EQ(words, expected);
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The second direction: the text is stable too, including the eight hex digits of the .word
    // lines.
    EXPECT_EQ(ipu_isa::disassemble(words[i]), lines[i]);
  }
}

// Lines and columns count from 1, and the column is that of the offending token: four spaces put
// an instruction at column 5 and the operand of "setzi $m0, " at 16.
TEST(Assembler, RefusesBadInputWithLocatedDiagnostics) {
  struct Case {
    const char* source;
    const char* diagnostic;
  };
  // Several cases sit just past a limit. 0x100000 is one more than setzi holds. 0x1000000 bytes
  // are exactly 16 MiB and are accepted, so the error falls on the second .zero. A word and two
  // bytes leave halt at offset 6. In the overflow case a is 0 and b is 4, so the largest 64-bit
  // number plus 4 no longer fits.
  const Case cases[] = {
      {"    mov $m0, $m1", "t.S:1:5: error: unknown instruction 'mov'"},
      {"    setzi $m0, 0x100000",
       "t.S:1:16: error: operand 2 of setzi out of range: 1048576 (expected 0 to 0xfffff)"},
      {"    add $m1, $m1, 32768",
       "t.S:1:19: error: operand 3 of add out of range: 32768 (expected -32768 to 32767)"},
      {"    brz $m0, 0x4c002",
       "t.S:1:14: error: operand 2 of brz out of range: 311298 (expected a multiple of 4 below "
       "0x200000)"},
      {"    trap 2", "t.S:1:10: error: operand 1 of trap out of range: 2 (expected 0 to 1)"},
      {"    setzi $m16, 0", "t.S:1:11: error: unknown register '$m16' (registers are $m0 to $m15)"},
      {"    br $m01", "t.S:1:8: error: unknown register '$m01' (registers are $m0 to $m15)"},
      {"\n    brz $m0, .Lnowhere", "t.S:2:14: error: undefined local label '.Lnowhere'"},
      {"a:\n    halt\na:", "t.S:3:1: error: duplicate label 'a' (first defined on line 1)"},
      {"#include <tile.h>",
       "t.S:1:1: error: preprocessor directive '#include' is not supported: popc assembles its "
       "input without a preprocessor"},
      {"    halt\n  #define X 1",
       "t.S:2:3: error: preprocessor directive '#define' is not supported: popc assembles its "
       "input without a preprocessor"},
      {"    add $m1, $m1, sym", "t.S:1:19: error: operand 3 of add must be a constant"},
      {"    setzi 5, 5", "t.S:1:11: error: operand 1 of setzi must be a register"},
      {"    setzi $m1, $m2", "t.S:1:16: error: operand 2 of setzi must be a value, not a register"},
      {"    halt $m0", "t.S:1:5: error: halt takes 0 operands, 1 given"},
      {"    ld32 $m0, $m1, $m2", "t.S:1:5: error: ld32 takes 4 operands, 3 given"},
      {"    .align 4", "t.S:1:5: error: unknown directive '.align'"},
      {"    .bss\n    halt", "t.S:2:5: error: instruction in section .bss, which holds no data"},
      // Every kind of data refused where a section holds no bytes, whichever
      // way the section was declared.
      {"    .bss\n    .zero 3\n    .balign 16, 5",
       "t.S:3:17: error: fill value 5 in section .bss, which holds no data"},
      {"    .section .scratch, \"aw\", @nobits\n    .p2align 3, 0xff",
       "t.S:2:17: error: fill value 255 in section .scratch, which holds no data"},
      {"    .section .scratch, \"aw\", @nobits\n    .word 1",
       "t.S:2:5: error: .word in section .scratch, which holds no data"},
      {"    .section .scratch, \"ax\", @nobits\n    halt",
       "t.S:2:5: error: instruction in section .scratch, which holds no data"},
      {"    .section .s, \"aw\"\n    .word 1\n    .section .s, \"aw\", @nobits",
       "t.S:3:14: error: section .s redeclared with different flags"},
      {"    .word 1\n    .zero 2\n    halt",
       "t.S:3:5: error: instruction at offset 0x6 of .text is not 4-byte aligned"},
      {"    .word a + b", "t.S:1:11: error: expression cannot be represented by a relocation"},
      {"    .word -a", "t.S:1:11: error: expression cannot be represented by a relocation"},
      {"    .balign 3", "t.S:1:13: error: alignment 3 is not a power of two up to 65536"},
      {"    .word 0x1g", "t.S:1:11: error: invalid digit 'g' in number '0x1g'"},
      {"    .word 99999999999999999999",
       "t.S:1:11: error: number '99999999999999999999' is too large"},
      {"    .word 0x100000000", "t.S:1:11: error: .word value 4294967296 does not fit 32 bits"},
      {"    halt /* never closed", "t.S:1:10: error: unterminated /* comment"},
      {"    .section .x, \"aM\"", "t.S:1:18: error: unsupported section flag 'M'"},
      {"    .globl .Lx", "t.S:1:12: error: local label '.Lx' cannot be made global"},
      {"    sync 1 2", "t.S:1:12: error: expected '+' or '-' before '2'"},
      {"    halt ?", "t.S:1:10: error: unexpected character '?'"},
      {"    .zero 0x1000000\n    .zero 1", "t.S:2:5: error: section .text grows beyond 16 MiB"},
      {"    .bss\n    .zero 0xffffffff", "t.S:2:5: error: section .bss grows beyond 16 MiB"},
      {"$m1: halt", "t.S:1:1: error: '$m1' cannot be a label"},
      {"a: .word 9223372036854775807 + b - a\nb:", "t.S:1:10: error: expression overflows"},
      {"    setzi $m0, 9223372036854775807 + a\na:",
       "t.S:1:16: error: relocation addend does not fit 32 bits"},
  };
  // Only the first diagnostic is compared, as a source may produce more than one;
  // ReportsEveryErrorInLineOrder covers the complete list.
  for (const Case& c : cases) {
    const auto object = assemble(c.source, "t.S");
    // Fatal, because error() may be read only when there is no object; the same holds for front()
    // and the check that the list is not empty.
    ASSERT_FALSE(object.has_value()) << c.source;
    ASSERT_EQ(object.error().kind(), SdkError::Kind::Assembly);
    ASSERT_FALSE(object.error().diagnostics().empty());
    EXPECT_EQ(object.error().diagnostics().front().to_string(), c.diagnostic) << c.source;
  }
}

// A zero fill in a section without bytes is the padding it has anyway; a
// fill in a section with bytes is written, and the words after it stay put.
TEST(Assembler, AlignmentFillsOnlyWhereThereAreBytes) {
  const AssembledObject object =
      assembled("    .bss\n    .zero 3\n    .balign 16, 0\n"
                "    .data\n    .zero 1\n    .balign 4, 0xab\n    .word 7\n");
  // 3 rounds up to 16, and the padding is counted without being stored.
  EXPECT_EQ(section(object, ".bss").size, 16u);
  EXPECT_TRUE(section(object, ".bss").bytes.empty());
  // One zero byte, three fill bytes up to offset 4, then 7 as a little-endian word.
  EXPECT_EQ(section(object, ".data").bytes,
            (std::vector<std::uint8_t>{0, 0xab, 0xab, 0xab, 7, 0, 0, 0}));
}

// The tile linker reads these numbers from every object popc writes. The
// assembler names them itself rather than borrowing the linker's names, so
// each name is pinned here to its literal number, never to the other side.
TEST(Assembler, RelocationTypesAreTheTileLinkersNumbers) {
  // The name serves only to tell in a failure message which constant moved.
  struct Case {
    std::string_view name;
    std::uint32_t type;
    std::uint32_t number;
  };
  const Case cases[] = {
      {"reloc_setzi_immediate", reloc_setzi_immediate, 3},
      {"reloc_word", reloc_word, 4},
      {"reloc_branch_target", reloc_branch_target, 8},
  };
  for (const Case& c : cases) EXPECT_EQ(c.type, c.number) << c.name;
}

// The inputs that once crashed the assembler, kept as seeds of its fuzz
// target: each must end in an object or in diagnostics.
TEST(Assembler, FuzzRegressionsEndInAResult) {
  // Relative, so the tests have to run from the repository root. If the directory is missing,
  // directory_iterator throws and the test fails.
  const std::filesystem::path dir = "fuzz/regressions/fuzz_assemble";
  std::size_t inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    auto text = support::read_file(entry.path(), support::input_limit);
    ASSERT_TRUE(text.has_value()) << entry.path();
    // Built from pointer and size, so zero bytes inside an input stay part of it. The view borrows
    // from text, which lives until the end of this iteration.
    const std::string_view source(reinterpret_cast<const char*>(text->data()), text->size());
    const auto object = assemble(source, entry.path().filename().string());
    // Both outcomes are accepted; a refusal just has to say why.
    if (!object) {
      EXPECT_FALSE(object.error().diagnostics().empty()) << entry.path();
    }
    ++inputs;
  }
  // Without this, an empty directory would pass without having tested anything.
  EXPECT_GT(inputs, 0u);
}

TEST(Assembler, ReportsEveryErrorInLineOrder) {
  const auto object = assemble("    frob\n    halt\n    brz $m0, .Lx\n#if 0\n", "dir/k.S");
  ASSERT_FALSE(object.has_value());
  std::vector<std::string> lines;
  for (const auto& d : object.error().diagnostics()) lines.push_back(d.to_string());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "dir/k.S:1:5: error: unknown instruction 'frob'",
                       "dir/k.S:3:14: error: undefined local label '.Lx'",
                       "dir/k.S:4:1: error: preprocessor directive '#if' is not supported: popc "
                       "assembles its input without a preprocessor",
                   }));
  // display() shows the first diagnostic and counts the rest: three in all, so two more.
  EXPECT_EQ(object.error().display(),
            "dir/k.S:1:5: error: unknown instruction 'frob' (and 2 more errors)");
}

}  // namespace
}  // namespace ipu_sdk
