/*
 * Fixes the exact text of reports and cause chains, including indentation and numbering, along
 * with IoError equality and debug quoting. The expected system messages come from strerror, so
 * they depend on the platform's wording and error numbers.
 */
#include "support/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace {

using support::AnyError;

TEST(Report, LeafHasNoCauseSection) {
  EXPECT_EQ(support::report(AnyError::message("usage: breakcheck CONFIG SDK")),
            "usage: breakcheck CONFIG SDK");
}

TEST(Report, SingleCauseIsIndentedByFourSpaces) {
  // The context layer's cause is the AnyError around the IoError. That one has no context and
  // passes on the IoError's null source, so there is one cause, not two.
  const AnyError error = AnyError(support::IoError(ENOENT)).context("read cfg.bin");
  EXPECT_EQ(support::report(error),
            "read cfg.bin\n\nCaused by:\n    No such file or directory (os error 2)");
}

TEST(Report, SeveralCausesAreNumberedAndContinuationLinesAligned) {
  // The last context added is the top message; the others are numbered from 0 going inwards.
  const AnyError error = AnyError::message("inner\nsecond line").context("middle").context("top");
  EXPECT_EQ(support::report(error),
            "top\n\nCaused by:\n    0: middle\n    1: inner\n       second line");
}

TEST(Report, SingleMultiLineCauseContinuesAtFourSpaces) {
  const AnyError error = AnyError::message("a\nb").context("top");
  EXPECT_EQ(support::report(error), "top\n\nCaused by:\n    a\n    b");
}

TEST(AnyError, KeepsTheWrappedErrorsOwnChain) {
  class Outer final : public support::Error {
   public:
    std::string display() const override { return "outer"; }
    const support::Error* source() const override { return &inner_; }

   private:
    support::IoError inner_{EACCES};
  };
  // With no context added, "outer" appears once and the walk goes straight to the IoError inside
  // it.
  const AnyError error{Outer{}};
  EXPECT_EQ(support::chain(error), "outer: Permission denied (os error 13)");
}

}  // namespace

namespace {

TEST(IoError, ComparesByErrorCode) {
  EXPECT_EQ(support::IoError(ENOENT), support::IoError(ENOENT));
  EXPECT_NE(support::IoError(ENOENT), support::IoError(EACCES));
}

}  // namespace

#include "support/debug.hpp"

namespace {

TEST(DebugQuoted, EscapesQuotesAndBackslashes) {
  // Raw strings on both sides, so the backslashes in the expected text are characters of the
  // output.
  EXPECT_EQ(support::debug_quoted(R"(a "b" \c)"), R"("a \"b\" \\c")");
}

}  // namespace
