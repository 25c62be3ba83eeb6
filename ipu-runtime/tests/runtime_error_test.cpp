// RuntimeError's forms and chain.

#include <gtest/gtest.h>

#include "ipu_runtime/runtime.hpp"
#include "support/error.hpp"

namespace {

TEST(RuntimeError, WrapsTheDriverErrorOnce) {
  const ipu_runtime::RuntimeError error = ipu_driver::DriverError::timeout("hardware autoloader");
  EXPECT_EQ(error.display(), "driver error: device timeout: hardware autoloader");
  EXPECT_EQ(error.debug(), "Driver(Timeout(\"hardware autoloader\"))");
  ASSERT_NE(error.source(), nullptr);
  EXPECT_EQ(error.source()->display(), "device timeout: hardware autoloader");
  EXPECT_EQ(support::report(error),
            "driver error: device timeout: hardware autoloader\n\nCaused by:\n"
            "    device timeout: hardware autoloader");
}

}  // namespace
