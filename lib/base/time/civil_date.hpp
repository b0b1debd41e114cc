#pragma once

// Calendar days of the proleptic Gregorian calendar, counted from 1970-01-01; no time zones.

#include <cstdint>

namespace ovix::base {

/// A calendar day as the number of days since 1970-01-01 (negative before it).
using DayKey = std::int32_t;

struct CivilDate {
  int year;
  unsigned month;  ///< 1-12
  unsigned day;    ///< 1-31

  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

CivilDate civil_from_day(DayKey day) noexcept;
DayKey day_from_civil(CivilDate date) noexcept;

/// Whether the date exists in the Gregorian calendar (month 1-12, day within the month).
bool is_valid_date(CivilDate date) noexcept;

/// `a / b` rounded towards negative infinity (b > 0).
constexpr long long floor_div(long long a, long long b) noexcept {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

}  // namespace ovix::base
