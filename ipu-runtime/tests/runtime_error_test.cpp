// RuntimeError's forms and chain.

#include <gtest/gtest.h>

#include "ipu_runtime/runtime.hpp"
#include "support/error.hpp"
#include "support_test/error_forms.hpp"

namespace {

// The driver text appears twice in the report because display() embeds the wrapped error and
// source() returns that same error as the cause. The implicit conversion from DriverError is
// exercised by the initialisation.
TEST(RuntimeError, WrapsTheDriverErrorOnce) {
  const ipu_runtime::RuntimeError error = ipu_driver::DriverError::timeout("hardware autoloader");
  support_test::expect_forms(error, {"driver error: device timeout: hardware autoloader",
                                     "Driver(Timeout(\"hardware autoloader\"))",
                                     "device timeout: hardware autoloader"});
  EXPECT_EQ(support::report(error),
            "driver error: device timeout: hardware autoloader\n\nCaused by:\n"
            "    device timeout: hardware autoloader");
}

}  // namespace
