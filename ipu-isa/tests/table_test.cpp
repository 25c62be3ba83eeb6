// Tests that the instruction table is sound, that words print in the
// assembler's source form and re-encode to themselves, and that the nine
// words the system itself emits encode exactly as the ipu_exchange encoders
// do, refusing the same operands.

#include <gtest/gtest.h>

#include <vector>

#include "ipu_exchange/encode.hpp"
#include "ipu_exchange/instructions.hpp"
#include "ipu_isa/instruction.hpp"

namespace ipu_isa {
namespace {

// The equality between an entry's index and its numeric opcode, checked after the table's own
// validation, means that adding an instruction takes the same position in the enumeration and in
// the table. Inserting it in just one of them shifts every later entry and fails here.
TEST(InstructionTable, IsSound) {
  const auto checked = check_table(instruction_table);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a result that holds a value.
  EXPECT_TRUE(checked.has_value()) << checked.error().display();
  for (std::size_t i = 0; i < instruction_table.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(instruction_table[i].opcode), i)
        << instruction_table[i].mnemonic;
  }
}

TEST(InstructionTable, CheckRefusesOverlapsAndGaps) {
  struct Case {
    InstructionInfo extra;
    const char* message;
  };
  // Mask bits are the ones an entry fixes; the rest must belong to operands. The shadow row leaves
  // bits 20 to 23 free, so 0x19000000 satisfies both it and setzi. Its free bits and some of brx's
  // have no operand either, so the expected texts also require the overlap to be reported ahead of
  // the coverage error. In the last row the field reaches bit 27 while the mask already fixes bits
  // 24 to 31, which makes 0x0f000000 the doubly claimed part.
  const Case cases[] = {
      // Accepts every setzi word with register 0.
      {{Opcode::Setzi, "shadow", 0x19000000, 0xFF0FFFFF, 0, {}, ""},
       "instruction table entries setzi and shadow overlap"},
      // A branch variant that br's mask cannot tell apart.
      {{Opcode::Br,
        "brx",
        0x43000000,
        0xFF00000F,
        1,
        {{{OperandKind::Unsigned, 4, 16, Radix::Hex, "x"}}},
        ""},
       "instruction table entries br and brx overlap"},
      {{Opcode::Halt, "gap", 0x46000000, 0xFF000000, 0, {}, ""},
       "instruction table entry gap covers bits 0x00ffffff wrongly"},
      {{Opcode::Halt,
        "twice",
        0x47000000,
        0xFF000000,
        1,
        {{{OperandKind::Unsigned, 16, 12, Radix::Hex, "x"}}},
        ""},
       "instruction table entry twice covers bits 0x0f000000 wrongly"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh copy of the real table with one bad entry appended, so rows cannot
    // affect one another and the existing entry is named first in an overlap message.
    std::vector<InstructionInfo> table(instruction_table.begin(), instruction_table.end());
    table.push_back(c.extra);
    const auto checked = check_table(table);
    ASSERT_FALSE(checked.has_value()) << c.extra.mnemonic;
    EXPECT_EQ(checked.error().display(), c.message);
  }
}

TEST(InstructionTable, WordsPrintInSourceFormAndReencode) {
  struct Case {
    std::uint32_t word;
    const char* text;
  };
  // Operand fields can be read off the words. In 0x13013049 the low 19 bits are 0x13049, and times
  // 4 that is the byte address 0x4c124; bit 19 must be clear, so 0x13080000 matches nothing. In
  // 0x22BBFFF8 the low 16 bits are signed, so 0xFFF8 prints as -8. br and put share the top byte
  // 0x43 and differ in bit 15, which put sets.
  const Case cases[] = {
      {0x1904C010, "setzi $m0, 0x4c010"},
      {0x19FFFFFF, "setzi $m15, 0xfffff"},
      {0x22BBFFF8, "add $m11, $m11, -8"},
      {0x22007FFF, "add $m0, $m0, 32767"},
      {0x22008000, "add $m0, $m0, -32768"},
      {0x4222A00C, "shl $m2, $m2, 12"},
      {0x43000000, "br $m0"},
      {0x43A00000, "br $m10"},
      {0x438080A4, "put 0xa4, $m8"},
      {0x43008070, "put 0x70, $m0"},
      {0x41000000, "get $m0, 0"},
      {0x41000001, "get $m0, 1"},
      {0x41800003, "get $m8, 3"},
      {0x13013049, "brz $m0, 0x4c124"},
      {0x1407FFFF, "brnz $m0, 0x1ffffc"},
      {0x18A13000, "call $m10, 0x4c000"},
      {0x01B0F001, "ld32 $m0, $m11, $m15, 1"},
      {0x02B0FFFF, "ldz16 $m0, $m11, $m15, 4095"},
      {0x4FB0F000, "st32 $m0, $m11, $m15, 0"},
      {0x50321002, "st16 $m2, $m3, $m1, 2"},
      {0x23213000, "sub $m1, $m2, $m3"},
      {0x40C00000, "sync 0xc00000"},
      {0x40000000, "sync 0x0"},
      {0x44000000, "trap 0"},
      {0x44000001, "trap 1"},
      {0x45000000, "halt"},
      // Words no entry accepts.
      {0x00000000, ".word 0x00000000"},
      {0x43000001, ".word 0x43000001"},  // br with low bits set
      {0x13080000, ".word 0x13080000"},  // branch target beyond 0x1ffffc
      {0x23000001, ".word 0x23000001"},  // sub with low bits set
      {0x4200C000, ".word 0x4200c000"},  // shl and shr without their 0xa or 0xb marker
      {0x4212B004, "shr $m2, $m1, 4"},
      {0x2412003F, "and $m2, $m1, 0x3f"},
      {0x25430170, "mul $m3, $m4, 368"},
      {0x44000002, ".word 0x44000002"},
      {0x45000001, ".word 0x45000001"},
      {0xFFFFFFFF, ".word 0xffffffff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(disassemble(c.word), c.text) << std::hex << c.word;
    const InstructionInfo* entry = decode(c.word);
    // Words printed as .word have no entry and so no operands to encode again; for them the text
    // is the whole check.
    if (entry == nullptr) continue;
    std::vector<std::int64_t> operands;
    for (std::size_t i = 0; i < entry->operand_count; ++i) {
      // Values are in the units the source form shows, which are also the ones encode takes: a
      // branch target is a byte address, not the word count stored in the field.
      operands.push_back(operand_value(entry->operands[i], c.word));
    }
    const auto word = encode(entry->opcode, operands);
    ASSERT_TRUE(word.has_value()) << c.text;
    EXPECT_EQ(*word, c.word) << c.text;
  }
}

// Every word an entry accepts re-encodes from its operands to itself: a dense
// walk over all top bytes and a stride of the low 24 bits.
TEST(InstructionTable, EveryDecodedWordReencodes) {
  std::size_t decoded = 0;
  for (std::uint32_t top = 0; top < 256; ++top) {
    // The odd stride keeps the low bits changing from step to step: 0x1003 adds 3 to the low
    // twelve bits each time. It gives 4094 values per top byte, from 0 up to 0xFFFFF7.
    for (std::uint32_t low = 0; low < 0x1000000; low += 0x1003) {
      // The complement mirrors the walk from the top end, so 0xFFFFFF and fields full of ones are
      // tried as well as 0, which entries without operands, such as halt, need in order to match.
      for (const std::uint32_t word : {top << 24 | low, top << 24 | (low ^ 0xFFFFFF)}) {
        const InstructionInfo* entry = decode(word);
        if (entry == nullptr) continue;
        ++decoded;
        std::vector<std::int64_t> operands;
        for (std::size_t i = 0; i < entry->operand_count; ++i) {
          operands.push_back(operand_value(entry->operands[i], word));
        }
        const auto again = encode(entry->opcode, operands);
        // A fatal assertion stops at the first bad word; otherwise one broken entry could print a
        // failure for thousands of words. It also guards the dereference below.
        ASSERT_TRUE(again.has_value()) << std::hex << word;
        ASSERT_EQ(*again, word) << disassemble(word);
      }
    }
  }
  // Without this count the test would pass if decode rejected everything, since the loop would
  // then check nothing.
  EXPECT_GT(decoded, 0u);
}

TEST(InstructionTable, EncodeRefusesBadOperands) {
  struct Case {
    Opcode opcode;
    std::vector<std::int64_t> operands;
    const char* message;
  };
  // Messages give the value in decimal whatever radix the operand prints in. A misaligned target
  // is reported as out of range too: 0x4C002 is 311298, well below the limit but not a multiple of
  // 4. The last two rows have the wrong number of operands, which is reported with both counts.
  const Case cases[] = {
      {Opcode::Setzi, {16, 0}, "setzi operand $r out of range: 16"},
      {Opcode::Setzi, {0, 0x100000}, "setzi operand imm20 out of range: 1048576"},
      {Opcode::Setzi, {0, -1}, "setzi operand imm20 out of range: -1"},
      {Opcode::Add, {0, 0, 32768}, "add operand simm16 out of range: 32768"},
      {Opcode::Add, {0, 0, -32769}, "add operand simm16 out of range: -32769"},
      {Opcode::Brz, {0, 0x4C002}, "brz operand target out of range: 311298"},
      {Opcode::Call, {10, 0x200000}, "call operand target out of range: 2097152"},
      {Opcode::Trap, {2}, "trap operand imm out of range: 2"},
      {Opcode::Halt, {0}, "halt takes 0 operands, 1 given"},
      {Opcode::Ld32, {0, 11, 15}, "ld32 takes 4 operands, 3 given"},
  };
  for (const Case& c : cases) {
    const auto word = encode(c.opcode, c.operands);
    ASSERT_FALSE(word.has_value()) << c.message;
    EXPECT_EQ(word.error().display(), c.message);
  }
}

TEST(InstructionTable, MnemonicsAreFoundByName) {
  for (const auto& entry : instruction_table) {
    // An empty optional never equals an opcode, so this also fails when the name is not found.
    EXPECT_EQ(find_mnemonic(entry.mnemonic), entry.opcode);
  }
  EXPECT_EQ(find_mnemonic("mov"), std::nullopt);
  // Lookup is case-sensitive.
  EXPECT_EQ(find_mnemonic("SETZI"), std::nullopt);
}

// --- The words the system emits ------------------------------------------

static_assert(info(Opcode::Br).match == ipu_exchange::words::br_m);
// These comparisons run at compile time, so a match value that differs from the encoders' constant
// stops the build instead of failing a test.
static_assert(info(Opcode::Put).match == ipu_exchange::words::put_special_m);
static_assert(info(Opcode::Setzi).match == ipu_exchange::words::setzi_m);
static_assert(info(Opcode::Add).match == ipu_exchange::words::add_m_immediate);
static_assert(info(Opcode::Brz).match == ipu_exchange::words::brz_m_immediate);
static_assert(info(Opcode::Call).match == ipu_exchange::words::call_m_immediate);
static_assert(info(Opcode::Shl).match == ipu_exchange::words::shl_m_immediate);
static_assert(info(Opcode::Ld32).match == ipu_exchange::words::ld32_m_immediate);
static_assert(info(Opcode::St32).match == ipu_exchange::words::st32_m_immediate);

// Compares the table's encoding with an encoder on one operand list: both
// must accept it with the same word, or both refuse it.
template <typename Encoded>
void expect_same(Opcode opcode, std::vector<std::int64_t> operands, const Encoded& expected) {
  const auto word = encode(opcode, operands);
  // Only the fact of refusal is compared, not the error. A failed assertion here returns from this
  // helper alone, so the calling loops go on to their next operands.
  ASSERT_EQ(word.has_value(), expected.has_value())
      << info(opcode).mnemonic << " " << ::testing::PrintToString(operands);
  if (word.has_value()) {
    ASSERT_EQ(*word, *expected) << info(opcode).mnemonic << " "
                                << ::testing::PrintToString(operands);
  }
}

// Registers 0 to 17 (two beyond the file) and a dense sample of immediates
// around every limit.
std::vector<std::int64_t> sample(std::int64_t low, std::int64_t high, std::int64_t step) {
  std::vector<std::int64_t> values;
  for (std::int64_t v = low; v <= high; v += step) values.push_back(v);
  // The stride seldom lands on the upper bound, so the edges are added by hand. For example,
  // sample(0, 0x1001, 0x3B) steps up to 4071 and then adds 0, 1, 4096 and 4097. Repeated values do
  // no harm.
  for (std::int64_t edge : {low, low + 1, high - 1, high}) values.push_back(edge);
  return values;
}

// Exclusive bound: register fields hold 0 to 15, so 16 and 17 exercise refusal on both sides.
constexpr int register_limit = 18;

TEST(EmittedWords, EncodeAsTheExchangeEncoders) {
  using namespace ipu_exchange;
  for (int r = 0; r < register_limit; ++r) {
    const auto reg = static_cast<std::uint8_t>(r);
    expect_same(Opcode::Br, {r}, encode_br_m(reg));
    // All 256 values of a byte are tried, so the cast to uint8_t loses nothing. The special
    // register comes before $m, as in the printed form.
    for (int special = 0; special < 256; ++special) {
      expect_same(Opcode::Put, {special, r},
                  encode_put_special_m(static_cast<std::uint8_t>(special), reg));
    }
    // The two top samples, 0x100000 and 0x100001, no longer fit the 20-bit immediate.
    for (std::int64_t imm : sample(0, 0x100001, 0x3F1)) {
      expect_same(Opcode::Setzi, {r, imm}, encode_setzi_m(reg, static_cast<std::uint32_t>(imm)));
    }
    // The stride 0x1F2 is 2 more than a multiple of 4, so successive targets alternate between
    // aligned and misaligned: 0, 498, 996. Both acceptance and refusal are therefore compared
    // throughout the range.
    for (std::int64_t target : sample(0, 0x200004, 0x1F2)) {
      expect_same(Opcode::Brz, {r, target},
                  encode_brz_m_immediate(reg, static_cast<std::uint32_t>(target)));
      expect_same(Opcode::Call, {r, target},
                  encode_call_m_immediate(reg, static_cast<std::uint32_t>(target)));
    }
    for (int s = 0; s < register_limit; ++s) {
      const auto src = static_cast<std::uint8_t>(s);
      // The range passes the signed 16-bit limits on both sides. The cast must stay wider than 16
      // bits, or 32769 would wrap to -32767 and look valid to the encoder.
      for (std::int64_t imm : sample(-32770, 32770, 0x3FD)) {
        expect_same(Opcode::Add, {r, s, imm},
                    encode_add_m_immediate(reg, src, static_cast<std::int32_t>(imm)));
      }
      // The samples 4096 and 4097 exceed the twelve bits below the 0xa marker but still fit
      // uint16_t, so the encoder sees them unchanged.
      for (std::int64_t imm : sample(0, 0x1001, 0x3B)) {
        expect_same(Opcode::Shl, {r, s, imm},
                    encode_shl_m_immediate(reg, src, static_cast<std::uint16_t>(imm)));
      }
      // Visits 0, 3, 6, 9, 12 and 15, which are all valid registers, so refusals in this loop come
      // from r, s or the offset. The coarser step limits the cost of the deepest nesting.
      for (int x = 0; x < register_limit; x += 3) {
        for (std::int64_t off : sample(0, 0x1001, 0x7F)) {
          const auto delta = static_cast<std::uint8_t>(x);
          const auto offset = static_cast<std::uint16_t>(off);
          expect_same(Opcode::Ld32, {r, s, x, off},
                      encode_ld32_m_immediate(reg, src, delta, offset));
          expect_same(Opcode::St32, {r, s, x, off},
                      encode_st32_m_immediate(reg, src, delta, offset));
        }
      }
    }
  }
}

}  // namespace
}  // namespace ipu_isa
