// The stage clock that times the build and every card: stages abut, count
// from the clock's creation, and a stage is closed once.

#include "stage_clock.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using breakcheck::Stage;
using breakcheck::StageClock;

TEST(StageClock, EachStageEndsWhereTheNextBeginsAndTheLastAtEnd) {
  std::chrono::nanoseconds now = 100s;
  std::vector<Stage> stages;
  StageClock clock([&now] { return now; }, stages);
  now += 1s;
  clock.begin("open");
  now += 2s;
  clock.begin("load");
  now += 3s;
  clock.end();
  now += 4s;
  clock.end();  // nothing is open: the last stage keeps its end
  ASSERT_EQ(stages.size(), 2u);
  EXPECT_EQ(stages[0].name, "open");
  EXPECT_EQ(stages[0].start, 1s);
  EXPECT_EQ(stages[0].duration, 2s);
  EXPECT_EQ(stages[1].name, "load");
  EXPECT_EQ(stages[1].start, 3s);
  EXPECT_EQ(stages[1].duration, 3s);
}

}  // namespace
