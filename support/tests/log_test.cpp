/*
 * Checks that a capture turns logging on for its own scope: the Error level is disabled before and
 * after it, and a Trace event sent to a Debug capture is dropped.
 */
#include "support/log.hpp"

#include <gtest/gtest.h>

namespace {

namespace log = support::log;

TEST(Log, SilentWithoutSinkAndCapturedWithOne) {
  EXPECT_FALSE(log::enabled(log::Level::Error));
  {
    log::Capture capture(log::Level::Debug);
    log::info("compiling kernel", {{"source", "a.S"}, {"count", 3}});
    log::trace("too detailed");
    ASSERT_EQ(capture.events().size(), 1u);
    const log::Event& event = capture.events().front();
    EXPECT_EQ(event.level, log::Level::Info);
    EXPECT_EQ(*event.field("count"), "3");
    EXPECT_EQ(log::format_event(event), "INFO compiling kernel source=a.S count=3");
  }
  // The sink goes away with the capture's scope.
  EXPECT_FALSE(log::enabled(log::Level::Error));
}

}  // namespace
