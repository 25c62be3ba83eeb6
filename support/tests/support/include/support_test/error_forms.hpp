#pragma once
// One check for the display tests of every module's error type: a table of
// errors, each with its fixed display text, its debug form and the display of
// its cause, so that a variant whose text or cause drifts names itself.

#include <string>

#include <gtest/gtest.h>

#include "support/error.hpp"

namespace support_test {

struct ErrorForms {
  std::string display;
  std::string debug;
  const char* cause;  // null when the error wraps nothing
};

// Test that `error` shows exactly the forms of `expected`.
inline void expect_forms(const support::Error& error, const ErrorForms& expected) {
  SCOPED_TRACE(expected.display);
  EXPECT_EQ(error.display(), expected.display);
  EXPECT_EQ(error.debug(), expected.debug);
  if (expected.cause == nullptr) {
    EXPECT_EQ(error.source(), nullptr);
  } else {
    ASSERT_NE(error.source(), nullptr);
    EXPECT_EQ(error.source()->display(), expected.cause);
  }
}

}  // namespace support_test
