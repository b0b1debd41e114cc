/*
 * Checks the formatted texts for fixed offsets, then the offset looked up from the TZ variable.
 * Both tests start from one instant, so expected values differ only by offset.
 */
#include "commands/common/timestamps.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/env.hpp"

namespace ovix::cli {
namespace {

using namespace std::chrono;

// 2026-12-20 05:25:40 UTC.
constexpr sys_seconds kInstant = sys_days{2026y / December / 20} + 5h + 25min + 40s;

TEST(Timestamps, ZoneTexts) {
  struct Case {
    seconds offset;
    const char* stamp;
    const char* date;
  };
  // The rows cross midnight both ways: 05:25 less 5:30 falls on the 19th, and plus 19 hours on the
  // 21st.
  const Case cases[] = {
      {0s, "2026-12-20 05:25 UTC", "2026-12-20"},
      {8h, "2026-12-20 13:25 UTC+08:00", "2026-12-20"},
      {-(5h + 30min), "2026-12-19 23:55 UTC-05:30", "2026-12-19"},
      {19h, "2026-12-21 00:25 UTC+19:00", "2026-12-21"},
      {1h + 2min + 3s, "2026-12-20 06:27 UTC+01:02:03", "2026-12-20"},
      {-45s, "2026-12-20 05:24 UTC-00:00:45", "2026-12-20"},
  };
  for (const Case& c : cases) {
    const ZonedTime t{kInstant, c.offset};
    EXPECT_EQ(format_timestamp_with_zone(t), c.stamp);
    EXPECT_EQ(format_local_date(t), c.date);
  }
}

TEST(Timestamps, LocalOffsetComesFromTheZoneRules) {
  // Declared outside the block so that the checks run after the zone's scope has ended and tzset
  // has run again.
  ZonedTime t;
  {
    test::ScopedEnv zone("TZ", "UTC-8");  // POSIX form: eight hours east of UTC
    ::tzset();
    // The extra 900 ms must be cut off, not rounded up to the next second.
    t = local_zoned_time(system_clock::time_point(kInstant) + 900ms);
  }
  ::tzset();
  EXPECT_EQ(t.utc, kInstant);
  EXPECT_EQ(t.offset, 8h);
  EXPECT_EQ(format_timestamp_with_zone(t), "2026-12-20 13:25 UTC+08:00");
}

}  // namespace
}  // namespace ovix::cli
