// DriverError's three forms, the configuration-offset rule, read_u32, the
// exception decoding and the exchange-buffer formulas.

#include "ipu_driver/error.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <vector>

#include "device_fixture.hpp"
#include "ipu_driver/device.hpp"
#include "ipu_driver/exchange_buffer.hpp"
#include "ipu_driver/registers.hpp"
#include "ipu_driver/tile_exception.hpp"
#include "support/error.hpp"
#include "support_test/error_forms.hpp"

namespace {

using ipu_driver::DriverError;
using ipu_driver_test::os_message;
namespace reg = ipu_driver::reg;

// Each row pairs an error with its display text, its debug text and the text of its source, in
// that order. The source is null where the error wraps nothing it exposes as a cause. Only the
// I/O, package and ELF rows have one, and there it is the display text of the wrapped error alone,
// without the prefix that DriverError puts before it.
TEST(DriverError, DisplayDebugAndSourceOfEveryVariant) {
  struct Case {
    DriverError error;
    support_test::ErrorForms forms;
  };
  // Kept in a named string because the first row stores enotty.c_str(), and that pointer must stay
  // valid until the loop below has compared it.
  const std::string enotty = os_message(ENOTTY);
  // The stop rows use the Linux signal numbers. SIGTERM, SIGINT and SIGHUP are shown by name, any
  // other signal such as SIGUSR1 by its number, while the debug form gives the number for all of
  // them.
  const std::vector<Case> cases{
      {DriverError::io("attach IPU", support::IoError(ENOTTY)),
       {"attach IPU: " + enotty,
        "Io { operation: \"attach IPU\", source: " + support::IoError(ENOTTY).debug() + " }",
        enotty.c_str()}},
      {DriverError::invalid("NUL in path"),
       {"invalid device data: NUL in path", "Invalid(\"NUL in path\")", nullptr}},
      {DriverError::timeout("hardware autoloader"),
       {"device timeout: hardware autoloader", "Timeout(\"hardware autoloader\")", nullptr}},
      // A phase's time-out shows the wait's whole text and names no cause.
      {DriverError::timeout("bootloader batch 3",
                            DriverError::timeout("HSP register 0x302c: expected 0, observed 1")),
       {"device timeout: bootloader batch 3: device timeout: HSP register 0x302c: expected 0, "
        "observed 1",
        "Timeout(\"bootloader batch 3: device timeout: HSP register 0x302c: expected 0, "
        "observed 1\")",
        nullptr}},
      {DriverError::timeout("execute sentinel", DriverError::invalid("configuration offset 0x2")),
       {"device timeout: execute sentinel: invalid device data: configuration offset 0x2",
        "Timeout(\"execute sentinel: invalid device data: configuration offset 0x2\")", nullptr}},
      {DriverError(ipu_package::PackageError::invalid("application has no tiles")),
       {"package error: invalid package: application has no tiles",
        "Package(Invalid(\"application has no tiles\"))",
        "invalid package: application has no tiles"}},
      {DriverError::held("/dev/ipu1"),
       {"device /dev/ipu1 is held by another probe", "Held(\"/dev/ipu1\")", nullptr}},
      {DriverError::stopped(SIGTERM), {"stopped by SIGTERM", "Stopped(15)", nullptr}},
      {DriverError::stopped(SIGINT), {"stopped by SIGINT", "Stopped(2)", nullptr}},
      {DriverError::stopped(SIGHUP), {"stopped by SIGHUP", "Stopped(1)", nullptr}},
      {DriverError::stopped(SIGUSR1), {"stopped by signal 10", "Stopped(10)", nullptr}},
      {DriverError(ipu_elf::ObjectError("not an ELF file")),
       {"ELF error: not an ELF file",
        "Elf(" + ipu_elf::ObjectError("not an ELF file").debug() + ")", "not an ELF file"}},
  };
  for (const Case& c : cases) support_test::expect_forms(c.error, c.forms);
}

// Each accessor hands back the wrapped error when the DriverError holds that kind and null when it
// holds another, so callers must test the pointer before they follow it.
TEST(DriverError, WrappedCausesStayReachable) {
  const DriverError io = DriverError::io("open IPU device", support::IoError(ENOENT));
  ASSERT_NE(io.io_source(), nullptr);
  EXPECT_EQ(io.io_source()->code(), ENOENT);
  EXPECT_EQ(io.source()->display(), os_message(ENOENT));
  // The system message appears twice: the display text of an I/O error already ends with it, and
  // the report then lists the source again under its causes.
  EXPECT_EQ(support::report(io),
            "open IPU device: " + os_message(ENOENT) + "\n\nCaused by:\n    " + os_message(ENOENT));

  // This form of initialisation compiles only while the constructor from PackageError is not
  // explicit, which lets a function returning DriverError return a package error directly.
  const DriverError package = ipu_package::PackageError::invalid("unknown tile 9");
  ASSERT_NE(package.package_error(), nullptr);
  EXPECT_EQ(package.package_error()->invalid_message(), "unknown tile 9");
  EXPECT_EQ(package.elf_error(), nullptr);

  // A time-out keeps the wait that failed as a whole DriverError, so its kind and error number can
  // still be read. It is reached through failed_wait() and not through source(), which is null for
  // time-outs in the table above.
  const DriverError wait = DriverError::io("read configuration", support::IoError(EIO));
  const DriverError timeout = DriverError::timeout("execute sentinel", wait);
  ASSERT_NE(timeout.failed_wait(), nullptr);
  EXPECT_EQ(*timeout.failed_wait(), wait);
  EXPECT_EQ(timeout.failed_wait()->io_source()->code(), EIO);
  // A time-out made from the text alone has no inner wait to point to.
  EXPECT_EQ(DriverError::timeout("hardware autoloader").failed_wait(), nullptr);
  EXPECT_EQ(timeout, DriverError::timeout("execute sentinel", wait));
  // Equality goes down into the inner wait: the same phase name with no wait, or with another one,
  // is a different error.
  EXPECT_FALSE(timeout == DriverError::timeout("execute sentinel"));
  EXPECT_FALSE(timeout == DriverError::timeout("execute sentinel", DriverError::stopped(SIGTERM)));
}

TEST(DriverError, IoErrorTakesTheCurrentErrno) {
  // Set directly before the call, since io_error() is given no error number and any library call
  // in between could change errno.
  errno = EBUSY;
  const DriverError error = ipu_driver::io_error("attach host buffer");
  EXPECT_EQ(error.kind(), DriverError::Kind::Io);
  EXPECT_EQ(error.operation(), "attach host buffer");
  EXPECT_EQ(error.display(), "attach host buffer: " + os_message(EBUSY));
}

// An offset is accepted when it is a multiple of four and not above config_last_offset. The texts
// show the numbers: the last offset is 0x7fffc, one word below the window's end at 0x80000.
TEST(Device, CheckOffsetAcceptsWholeWordsOfTheWindowOnly) {
  struct Case {
    std::uint32_t offset;
    const char* error;  // null: accepted
  };
  // The two ends and a register between them pass. The refused rows cover an offset past the last
  // word, a misaligned one inside the window, the window size itself, and 0xfffffffc, which is
  // aligned but wraps to 0 when the four bytes of a word are added in 32 bits.
  const Case cases[] = {
      {0, nullptr},
      {reg::hsp_mark.number(), nullptr},
      {reg::config_last_offset, nullptr},
      {reg::config_last_offset + 1, "invalid device data: configuration offset 0x7fffd"},
      {0x2, "invalid device data: configuration offset 0x2"},
      {reg::config_window_size, "invalid device data: configuration offset 0x80000"},
      {0xFFFFFFFC, "invalid device data: configuration offset 0xfffffffc"},
  };
  for (const Case& c : cases) {
    // check_offset() is static, so the rule can be tested without opening a device.
    auto checked = ipu_driver::Device::check_offset(ipu_driver::RegisterOffset{c.offset});
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << c.offset;
    } else {
      ASSERT_FALSE(checked) << c.offset;
      EXPECT_EQ(checked.error().display(), c.error);
    }
  }
}

TEST(ReadU32, ReadsLittleEndianAndRefusesShortTails) {
  const std::vector<std::uint8_t> bytes{0x78, 0x56, 0x34, 0x12, 0xAA, 0xBB};
  // The lowest address holds the lowest byte: 78 56 34 12 reads as 0x12345678.
  EXPECT_EQ(ipu_driver::read_u32(bytes, 0).value(), 0x12345678u);
  // Offset 2 is the last that fits, as 2 + 4 is the length of six. It also shows that the offset
  // need not be a multiple of four.
  EXPECT_EQ(ipu_driver::read_u32(bytes, 2).value(), 0xBBAA1234u);
  // Offset 3 leaves three bytes, 6 is the end and 7 lies past it. SIZE_MAX + 4 wraps to 3, so a
  // bounds check written as offset + 4 <= size would let it through and read outside the data.
  for (std::size_t offset : {std::size_t{3}, std::size_t{6}, std::size_t{7}, SIZE_MAX}) {
    auto value = ipu_driver::read_u32(bytes, offset);
    ASSERT_FALSE(value) << offset;
    EXPECT_EQ(value.error().display(), "invalid device data: truncated data");
  }
}

// The code is (status >> 4) & 0xF. For 0x1F5 that gives 0xF, the instruction break: bit 8 above
// and the 5 below are ignored. For 0x0F it gives 0, no exception.
TEST(TileException, DecodesBitsSevenToFourOfTheStatus) {
  using ipu_driver::TileException;
  EXPECT_EQ(TileException::from_status(0x20), TileException::PatchedBreak0);
  EXPECT_EQ(TileException::from_status(0x20).architecture_name(), "TEXCPT_PBRK0");
  EXPECT_EQ(TileException::from_status(0x1F5), TileException::InstructionBreak);
  EXPECT_EQ(TileException::from_status(0x0F), TileException::None);
  // The position in this array is the exception's value, so the order must not change.
  const char* names[] = {
      "TEXCPT_NONE",          "TEXCPT_RBRK",       "TEXCPT_PBRK0",      "TEXCPT_PBRK1",
      "TEXCPT_BOS",           "TEXCPT_FP",         "TEXCPT_CONFLICT",   "TEXCPT_EXCONF",
      "TEXCPT_INVALID_ADDR",  "TEXCPT_INVALID_OP", "TEXCPT_INVALID_PC", "TEXCPT_DBRK",
      "TEXCPT_INVALID_INSTR", "TEXCPT_EXERR",      "TEXCPT_MEMERR",     "TEXCPT_IBRK"};
  // Shifting by four puts the value in the decoded bits, so the loop goes through all sixteen
  // codes.
  for (std::uint32_t value = 0; value < 16; ++value) {
    const TileException exception = TileException::from_status(value << 4);
    EXPECT_EQ(exception.value(), value);
    EXPECT_EQ(fmt::format("{}", exception), names[value]);
  }
}

// The addresses step by 0x400 within 0 to 7 and within 8 to 15: 0x5404 + 7 * 0x400 is 0x7004, and
// 0x1B804 + 7 * 0x400 is 0x1D404. Between 7 and 8 there is a larger jump, so one formula with a
// single base does not fit both halves.
TEST(ExchangeBuffers, AddressesAndControlValues) {
  namespace xb = ipu_driver::xb;
  EXPECT_EQ(xb::address(0).number(), 0x5404u);
  EXPECT_EQ(xb::address(7).number(), 0x7004u);
  EXPECT_EQ(xb::address(8).number(), 0x1B804u);
  EXPECT_EQ(xb::address(15).number(), 0x1D404u);
  // These values fit 2 + n * 0x208208 with n taken modulo 64. The factor has bits 3, 9, 15 and 21
  // set, which repeats the six bits of n in four adjoining fields. For 63 all bits from 3 to 26
  // are set: 0x7FFFFF8 + 2 = 0x7FFFFFA.
  EXPECT_EQ(xb::control(0), 0x2u);
  EXPECT_EQ(xb::control(1), 0x20820Au);
  EXPECT_EQ(xb::control(63), 0x7FFFFFAu);
  // Only the low six bits count, so 64 gives the value of 0 again and does not spill into the
  // neighbouring field.
  EXPECT_EQ(xb::control(64), xb::control(0));
  EXPECT_EQ(xb::control(65), xb::control(1));
}

}  // namespace
