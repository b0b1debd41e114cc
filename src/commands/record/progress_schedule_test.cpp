// The progress line's schedule with a fake clock, at the two periods the recording uses.
#include "commands/record/progress_schedule.hpp"

#include <gtest/gtest.h>

namespace ovix::cli::record {
namespace {

using namespace std::chrono_literals;
using Clock = DueSchedule::Clock;

TEST(ProgressSchedule, EachTickAtOrAfterItsDueTimeIsTaken) {
  for (const Clock::duration period : {Clock::duration(30s), Clock::duration(200ms)}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(period).count());
    const Clock::time_point start{};
    DueSchedule schedule(start, period);
    // The timer's ticks, each handled a little late; the second a hair under one period after
    // the first was handled.
    EXPECT_TRUE(schedule.take(start + period + 3ms));
    EXPECT_TRUE(schedule.take(start + 2 * period + 1ms));
    EXPECT_TRUE(schedule.take(start + 3 * period));
    EXPECT_EQ(schedule.due(), start + 4 * period);
    // Before its due time a tick is not taken, and moves nothing.
    EXPECT_FALSE(schedule.take(start + 4 * period - 1ms));
    EXPECT_EQ(schedule.due(), start + 4 * period);
    // A tick two and a half periods late is taken once; the schedule goes on from there.
    EXPECT_TRUE(schedule.take(start + 6 * period + period / 2));
    EXPECT_FALSE(schedule.take(start + 6 * period + period / 2 + 1ms));
    EXPECT_EQ(schedule.due(), start + 7 * period);
    EXPECT_TRUE(schedule.take(start + 7 * period + 2ms));
  }
}

}  // namespace
}  // namespace ovix::cli::record
