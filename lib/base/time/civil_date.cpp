/*
 * Converts between day counts and calendar dates in integer arithmetic, and checks dates. Both
 * conversions count years from 1 March, which puts a leap day at the end of its year.
 */
#include "base/time/civil_date.hpp"

namespace ovix::base {

// Days and civil dates after H. Hinnant's public-domain algorithms (eras of 400 years).
CivilDate civil_from_day(DayKey day) noexcept {
  // Moves the origin to 0000-03-01. Day 0 gives era 4, day 135080 of it, year 369 and day of year
  // 306, hence month index 10 and 1970-01-01.
  const long long z = static_cast<long long>(day) + 719468;
  const long long era = floor_div(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so the calendar year is one higher.
  const long long y = static_cast<long long>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
  return {static_cast<int>(y), m, d};
}

DayKey day_from_civil(CivilDate date) noexcept {
  const long long y = static_cast<long long>(date.year) - (date.month <= 2 ? 1 : 0);
  const long long era = floor_div(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March is 0 and February 11.
  const unsigned mp = date.month > 2 ? date.month - 3 : date.month + 9;
  const unsigned doy = (153 * mp + 2) / 5 + date.day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<DayKey>(era * 146097 + static_cast<long long>(doe) - 719468);
}

bool is_valid_date(CivilDate date) noexcept {
  if (date.month < 1 || date.month > 12 || date.day < 1) return false;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 is a leap year, 1900 is not.
  const bool leap = (date.year % 4 == 0 && date.year % 100 != 0) || date.year % 400 == 0;
  const unsigned last = date.month == 2 && leap ? 29 : kDays[date.month - 1];
  return date.day <= last;
}

}  // namespace ovix::base
