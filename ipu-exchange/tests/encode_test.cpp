/*
 * Checks the instruction encoders bit for bit. One table drives every checked encoder through
 * accepted operands, which must give an exact word, and refused ones, which must give a Schedule
 * error with the right operand class. A second test covers the raw builders, which accept what the
 * checked encoders refuse.
 */
#include "ipu_exchange/encode.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace {

using namespace ipu_exchange;

using Encoded = std::expected<std::uint32_t, ExchangeError>;

// One row of the table. The call is stored rather than its result, so it runs inside the loop,
// where a failure can be reported under `name`. std::function gives the rows' differently typed
// lambdas one common type.
struct EncodeCase {
  const char* name;
  std::function<Encoded()> encode;
  std::uint32_t word;  // expected word when `refusal` is null
  const char* refusal;
};

TEST(Encoders, ProduceTheirWordsOrRefuseWithTheOperandClass) {
  // Limits are mostly tested in pairs, the last accepted value beside the first refused one, as
  // with setzi at 0xFFFFF and 0x100000. Expected words can be checked by hand: the call row is
  // 0x18000000, plus register 10 in bits 23..20 (0xA00000), plus 0x4C000 / 4 = 0x13000, giving
  // 0x18A13000. Rows that expect a refusal carry 0 as a word that is not compared.
  const EncodeCase cases[] = {
      {"br r0", [] { return encode_br_m(0); }, 0x43000000, nullptr},
      {"br r10", [] { return encode_br_m(10); }, 0x43A00000, nullptr},
      {"br r16", [] { return encode_br_m(16); }, 0, "branch register"},
      {"setzi", [] { return encode_setzi_m(0, 0x4C010); }, 0x1904C010, nullptr},
      {"setzi max", [] { return encode_setzi_m(15, 0xFFFFF); }, 0x19FFFFFF, nullptr},
      {"setzi wide", [] { return encode_setzi_m(0, 0x100000); }, 0, "setzi operand"},
      {"setzi r16", [] { return encode_setzi_m(16, 0); }, 0, "setzi operand"},
      {"put", [] { return encode_put_special_m(0xA4, 8); }, 0x438080A4, nullptr},
      {"put 0xff", [] { return encode_put_special_m(0xFF, 0); }, 0x430080FF, nullptr},
      {"put r16", [] { return encode_put_special_m(0xA4, 16); }, 0, "put source register"},
      {"add -8", [] { return encode_add_m_immediate(11, 11, -8); }, 0x22BBFFF8, nullptr},
      {"add min", [] { return encode_add_m_immediate(0, 0, -32768); }, 0x22008000, nullptr},
      {"add max", [] { return encode_add_m_immediate(1, 2, 32767); }, 0x22217FFF, nullptr},
      {"add wide", [] { return encode_add_m_immediate(0, 0, 32768); }, 0, "add immediate operand"},
      {"add below", [] { return encode_add_m_immediate(0, 0, -32769); }, 0,
       "add immediate operand"},
      // The immediate is checked first, even when a register is also bad.
      {"add both bad", [] { return encode_add_m_immediate(16, 0, 32768); }, 0,
       "add immediate operand"},
      {"add dst 16", [] { return encode_add_m_immediate(16, 0, 1); }, 0, "add register operand"},
      {"add src 16", [] { return encode_add_m_immediate(0, 16, 1); }, 0, "add register operand"},
      {"brz", [] { return encode_brz_m_immediate(0, 0x4C100); }, 0x13013040, nullptr},
      {"brz last", [] { return encode_brz_m_immediate(0, 0x1FFFFC); }, 0x1307FFFF, nullptr},
      {"brz odd", [] { return encode_brz_m_immediate(0, 0x4C102); }, 0, "brz operand"},
      {"brz limit", [] { return encode_brz_m_immediate(0, 0x200000); }, 0, "brz operand"},
      {"brz r16", [] { return encode_brz_m_immediate(16, 0x4C100); }, 0, "brz operand"},
      {"call", [] { return encode_call_m_immediate(10, 0x4C000); }, 0x18A13000, nullptr},
      {"call odd", [] { return encode_call_m_immediate(10, 0x4C001); }, 0, "call operand"},
      {"call limit", [] { return encode_call_m_immediate(10, 0x200000); }, 0, "call operand"},
      {"call r16", [] { return encode_call_m_immediate(16, 0x4C000); }, 0, "call operand"},
      {"shl", [] { return encode_shl_m_immediate(2, 2, 12); }, 0x4222A00C, nullptr},
      {"shl max", [] { return encode_shl_m_immediate(0, 1, 0xFFF); }, 0x4210AFFF, nullptr},
      {"shl wide", [] { return encode_shl_m_immediate(2, 2, 0x1000); }, 0, "shift-left operand"},
      {"shl r16", [] { return encode_shl_m_immediate(2, 16, 1); }, 0, "shift-left operand"},
      {"ld32", [] { return encode_ld32_m_immediate(0, 11, 15, 1); }, 0x01B0F001, nullptr},
      {"ld32 dst", [] { return encode_ld32_m_immediate(2, 11, 15, 1); }, 0x01B2F001, nullptr},
      {"ld32 wide", [] { return encode_ld32_m_immediate(0, 11, 15, 0x1000); }, 0, "ld32 operand"},
      {"ld32 delta 16", [] { return encode_ld32_m_immediate(0, 11, 16, 0); }, 0, "ld32 operand"},
      {"st32", [] { return encode_st32_m_immediate(0, 11, 15, 0); }, 0x4FB0F000, nullptr},
      {"st32 max", [] { return encode_st32_m_immediate(0, 11, 15, 0xFFF); }, 0x4FB0FFFF, nullptr},
      {"st32 wide", [] { return encode_st32_m_immediate(0, 11, 15, 0x1000); }, 0, "st32 operand"},
      {"st32 base 16", [] { return encode_st32_m_immediate(0, 16, 15, 0); }, 0, "st32 operand"},
  };
  for (const auto& c : cases) {
    const Encoded result = c.encode();
    if (c.refusal == nullptr) {
      // This must be an ASSERT, because the next line dereferences the result. The streamed
      // message is evaluated only on failure, which is the only time error() may be read.
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().display();
      EXPECT_EQ(*result, c.word) << c.name;
    } else {
      // Reading error() from a result that holds a value is undefined, so the test stops here in
      // that case and skips the remaining rows.
      ASSERT_FALSE(result.has_value()) << c.name;
      // Schedule compares `what` by its characters, so the literal here need not be the same
      // object as the encoder's.
      EXPECT_EQ(result.error(), ExchangeError::schedule(c.refusal)) << c.name;
      // Pins the message prefix as well, so rewording the Schedule text in display() fails each
      // refusal row.
      EXPECT_EQ(result.error().display(),
                std::string("exchange schedule is not encodable: ") + c.refusal)
          << c.name;
    }
  }
}

TEST(RawBuilders, ApplyNoRangeRule) {
  // Ties the builder to the constant for the return through $m10: 0x43000000 | 0xA00000 =
  // 0x43A00000.
  EXPECT_EQ(br_m(10), words::exchange_return);
  // For an operand in range the raw builder gives the same word as encode_setzi_m in the table
  // above.
  EXPECT_EQ(setzi_m(0, 0x4C010), 0x1904C010u);
  // The immediate is not masked: a wide value spills into the register field.
  EXPECT_EQ(setzi_m(0, 0x100000), 0x19100000u);
}

}  // namespace
