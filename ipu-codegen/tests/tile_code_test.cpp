/*
 * Checks the machine words that TileCode appends, the errors it returns for operands that do not
 * fit, and its address arithmetic. Two tests are table-driven: each row holds a lambda that makes
 * one call on a fresh TileCode, and a loop compares the resulting words or error text with the
 * row. The remaining tests cover the range check of MRegister::from, at compile time the lack of
 * implicit conversion between registers and bytes, and how an address follows from the number of
 * words appended so far. No generated code is executed here; words are compared bit for bit.
 */
#include "ipu_codegen/tile_code.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ipu_codegen::CodegenError;
using ipu_codegen::MRegister;
using ipu_codegen::TileCode;

// $m<n>, as the assembly would write it.
consteval MRegister m(int n) { return MRegister{n}; }

struct AppendCase {
  const char* name;
  std::function<TileCode::Status(TileCode&)> append;
  // The complete content expected in TileCode::words after the call, in order; empty means the
  // call succeeds and emits nothing, as add_unsigned with 0 does.
  std::vector<std::uint32_t> words;
};

// Wide values show how one call becomes several words. setzi takes 20 bits directly; 0x12345678 is
// loaded as its upper part 0x12345, shifted left by 12, then 0x678 is added, and the add stays
// even when the low 12 bits are zero. add_unsigned splits its amount into steps of at most 0x7FFF,
// the largest positive signed 16-bit immediate: 70000 is 32767 + 32767 + 4466 (0x1172). call and
// brz encode the target divided by 4, so 0x4C100 appears as 0x13040.
TEST(TileCode, AppendsTheWordSequencesOfEachMethod) {
  const AppendCase cases[] = {
      {"setzi small", [](TileCode& c) { return c.setzi(m(0), 0x4C010); }, {0x1904C010}},
      {"setzi 20 bits", [](TileCode& c) { return c.setzi(m(1), 0xFFFFF); }, {0x191FFFFF}},
      {"setzi 21 bits",
       [](TileCode& c) { return c.setzi(m(0), 0x100000); },
       {0x19000100, 0x4200A00C, 0x22000000}},
      {"setzi wide",
       [](TileCode& c) { return c.setzi(m(2), 0x12345678); },
       {0x19212345, 0x4222A00C, 0x22220678}},
      {"setzi all ones",
       [](TileCode& c) { return c.setzi(m(0), 0xFFFFFFFF); },
       {0x190FFFFF, 0x4200A00C, 0x22000FFF}},
      {"add_unsigned 0", [](TileCode& c) { return c.add_unsigned(m(0), 0); }, {}},
      {"add_unsigned 0x7fff",
       [](TileCode& c) { return c.add_unsigned(m(0), 0x7FFF); },
       {0x22007FFF}},
      {"add_unsigned 0x8000",
       [](TileCode& c) { return c.add_unsigned(m(0), 0x8000); },
       {0x22007FFF, 0x22000001}},
      {"add_unsigned 0x10000",
       [](TileCode& c) { return c.add_unsigned(m(0), 0x10000); },
       {0x22007FFF, 0x22007FFF, 0x22000002}},
      {"add_unsigned 70000",
       [](TileCode& c) { return c.add_unsigned(m(3), 70000); },
       {0x22337FFF, 0x22337FFF, 0x22331172}},
      {"jump near", [](TileCode& c) { return c.jump(0x4C100); }, {0x1904C100, 0x43000000}},
      {"jump far",
       [](TileCode& c) { return c.jump(0x100000); },
       {0x19000100, 0x4200A00C, 0x22000000, 0x43000000}},
      {"call", [](TileCode& c) { return c.call(0x4C000, m(10)); }, {0x18A13000}},
      {"brz", [](TileCode& c) { return c.brz(m(0), 0x4C100); }, {0x13013040}},
      {"ld32", [](TileCode& c) { return c.ld32(m(0), m(11), m(15), 1); }, {0x01B0F001}},
      {"st32", [](TileCode& c) { return c.st32(m(0), m(11), m(15), 0); }, {0x4FB0F000}},
      {"put", [](TileCode& c) { return c.put_special(0xA4, m(8)); }, {0x438080A4}},
      {"add", [](TileCode& c) { return c.add_immediate(m(11), m(11), -8); }, {0x22BBFFF8}},
  };
  for (const auto& c : cases) {
    // A new object for each row, since words accumulate across calls and the comparison covers the
    // whole vector.
    TileCode code;
    const auto status = c.append(code);
    ASSERT_TRUE(status) << c.name << ": " << status.error().display();
    EXPECT_EQ(code.words, c.words) << c.name;
  }
}

struct RefusalCase {
  const char* name;
  std::function<TileCode::Status(TileCode&)> append;
  // The whole message, including the prefixes put before the encoder's operand name, so a change
  // to the wording at either level fails the test.
  const char* display;
};

// Each row breaks one operand limit: 0x4C102 is not a multiple of 4, 40000 exceeds the signed
// 16-bit maximum of 32767, and the offset 0x1000 is one more than 12 bits hold.
TEST(TileCode, EncoderRefusalsBecomeExchangeErrors) {
  const RefusalCase cases[] = {
      {"brz odd", [](TileCode& c) { return c.brz(m(0), 0x4C102); },
       "exchange encoding failed: exchange schedule is not encodable: brz operand"},
      {"call far", [](TileCode& c) { return c.call(0x200000, m(10)); },
       "exchange encoding failed: exchange schedule is not encodable: call operand"},
      {"add wide", [](TileCode& c) { return c.add_immediate(m(0), m(0), 40000); },
       "exchange encoding failed: exchange schedule is not encodable: add immediate operand"},
      {"ld32 offset", [](TileCode& c) { return c.ld32(m(0), m(11), m(15), 0x1000); },
       "exchange encoding failed: exchange schedule is not encodable: ld32 operand"},
      {"st32 offset", [](TileCode& c) { return c.st32(m(0), m(11), m(15), 0x1000); },
       "exchange encoding failed: exchange schedule is not encodable: st32 operand"},
  };
  for (const auto& c : cases) {
    TileCode code;
    const auto status = c.append(code);
    // Must stop the test on an unexpected success, because the lines below read error(), which is
    // there only after a refusal.
    ASSERT_FALSE(status) << c.name;
    EXPECT_TRUE(status.error().is<CodegenError::Exchange>()) << c.name;
    EXPECT_EQ(status.error().display(), c.display) << c.name;
  }
}

// A register is no integer: a special-register number, an immediate or a word
// offset cannot stand in for one.
static_assert(!std::is_convertible_v<std::uint8_t, MRegister>);
// This covers implicit conversion alone; number() remains the explicit way to get the integer.
static_assert(!std::is_convertible_v<MRegister, std::uint8_t>);

// A register beyond $m15 is no MRegister: a literal one does not compile
// (ctest -L compile) and a computed one is refused, so no TileCode method can
// be handed a register that an encoder would refuse.
TEST(MRegister, AComputedNumberBeyondM15IsRefused) {
  EXPECT_EQ(MRegister::from(std::size_t{15}), m(15));
  EXPECT_EQ(MRegister::from(3 + 12)->number(), 15);
  EXPECT_EQ(MRegister::from(std::uint8_t{0}), m(0));
  // 16 is the first number past the range. The others would look valid or change value if narrowed
  // before the check: 256 becomes 0 in eight bits, and 2^32 becomes 0 in thirty-two, so the range
  // must be tested on the argument's own type.
  for (const auto& refused : {MRegister::from(16), MRegister::from(255), MRegister::from(256),
                              MRegister::from(-1), MRegister::from(std::uint64_t{1} << 32)}) {
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "out of range integral type conversion attempted");
  }
}

// The address is the placement address plus 4 bytes per appended word, whatever the words contain:
// three words after 0x4C000 give 0x4C00C.
TEST(TileCode, AddressCountsWordsFromThePlacementAddress) {
  TileCode code;
  EXPECT_EQ(code.address(0x4C000), 0x4C000u);
  code.instruction(1);
  code.instruction(2);
  code.instruction(3);
  EXPECT_EQ(code.address(0x4C000), 0x4C00Cu);

  // One word is 4 bytes, so 0xFFFFFFF8 still yields the last aligned 32-bit address, while
  // 0xFFFFFFFC would reach 2^32 and must be an error instead of wrapping to 0.
  TileCode one;
  one.instruction(0);
  EXPECT_EQ(one.address(0xFFFFFFF8), 0xFFFFFFFCu);
  const auto overflow = one.address(0xFFFFFFFC);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().display(), "invalid tile program: generated code address overflow");
}

}  // namespace
