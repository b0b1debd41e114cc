#include "base/time/civil_date.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace ovix::base {
namespace {

// Checked against the standard library's calendar over six centuries, both ways, including the
// days before 1970 and the century years that are and are not leap years.
TEST(CivilDate, AgreesWithTheStandardCalendarBothWays) {
  using namespace std::chrono;
  for (int d = -150'000; d <= 150'000; ++d) {
    const year_month_day ymd{sys_days{days{d}}};
    const CivilDate expected{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                             static_cast<unsigned>(ymd.day())};
    ASSERT_EQ(civil_from_day(d), expected) << d;
    ASSERT_EQ(day_from_civil(expected), d) << d;
  }
}

TEST(CivilDate, ValidDates) {
  const struct {
    CivilDate date;
    bool valid;
  } cases[] = {
      {{2024, 2, 29}, true}, {{2023, 2, 29}, false}, {{1900, 2, 29}, false},
      {{2000, 2, 29}, true}, {{2026, 4, 31}, false}, {{2026, 12, 31}, true},
      {{2026, 0, 1}, false}, {{2026, 13, 1}, false}, {{2026, 1, 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_date(c.date), c.valid)
        << c.date.year << "-" << c.date.month << "-" << c.date.day;
  }
}

TEST(CivilDate, FloorDivRoundsDown) {
  EXPECT_EQ(floor_div(-1, 86400), -1);
  EXPECT_EQ(floor_div(-86400, 86400), -1);
  EXPECT_EQ(floor_div(-86401, 86400), -2);
  EXPECT_EQ(floor_div(86399, 86400), 0);
}

}  // namespace
}  // namespace ovix::base
