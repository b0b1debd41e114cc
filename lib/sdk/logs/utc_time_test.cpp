#include "sdk/logs/utc_time.hpp"

#include <gtest/gtest.h>

#include "sdk/logs/log_test_support.hpp"

namespace ovix::sdk {
namespace {

TEST(UtcTime, DaysAndTimestamps) {
  struct Row {
    std::int64_t seconds;
    std::string_view day;
    std::string_view timestamp;
  };
  const Row rows[] = {
      {0, "1970-01-01", "1970-01-01T00:00:00"},
      {testing::kDec21, "2026-12-21", "2026-12-21T00:00:00"},
      {testing::kDec21 - 1, "2026-12-20", "2026-12-20T23:59:59"},
      {testing::kDec21 + 19 * 3600 + 42 * 60 + 5, "2026-12-21", "2026-12-21T19:42:05"},
      {951782400, "2000-02-29", "2000-02-29T00:00:00"},
      {-1, "1969-12-31", "1969-12-31T23:59:59"},
      {7258118399, "2199-12-31", "2199-12-31T23:59:59"},
  };
  for (const Row& row : rows) {
    const SysTime time{std::chrono::seconds(row.seconds)};
    EXPECT_EQ(format_day(utc_day(time)), row.day) << row.seconds;
    EXPECT_EQ(format_utc_timestamp(time), row.timestamp) << row.seconds;
    EXPECT_EQ(parse_day(row.day), utc_day(time)) << row.day;
  }
  // Fractions of a second are cut, not rounded.
  EXPECT_EQ(format_utc_timestamp(SysTime(std::chrono::milliseconds(999))), "1970-01-01T00:00:00");
}

TEST(UtcTime, ParseDayRefusesAnythingButARealDate) {
  for (std::string_view text :
       {"2026-13-01", "2026-02-29", "2026-04-31", "2026-00-10", "2026-01-00", "26-01-01",
        "2026/01/01", "2026-1-01x", "２026-01-01", "2026-01-1 ", "+026-01-01", ""}) {
    EXPECT_EQ(parse_day(text), std::nullopt) << text;
  }
  EXPECT_TRUE(parse_day("2024-02-29"));
  EXPECT_TRUE(parse_day("2000-02-29"));
  EXPECT_FALSE(parse_day("1900-02-29"));
}

}  // namespace
}  // namespace ovix::sdk
