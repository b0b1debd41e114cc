#pragma once

// Calendar dates and times of the log files: UTC, proleptic Gregorian, no time-zone database.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovix::sdk {

using SysTime = std::chrono::system_clock::time_point;

/// A calendar day as the number of days since 1970-01-01 (negative before it).
using DayKey = std::int32_t;

struct CivilDate {
  int year;
  unsigned month;  ///< 1-12
  unsigned day;    ///< 1-31

  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

/// The current time from the system clock.
SysTime utc_now() noexcept;

/// The UTC day of `time`.
DayKey utc_day(SysTime time) noexcept;

CivilDate civil_from_day(DayKey day) noexcept;
DayKey day_from_civil(CivilDate date) noexcept;

/// Whether the date exists in the Gregorian calendar (month 1-12, day within the month).
bool is_valid_date(CivilDate date) noexcept;

/// "%Y-%m-%d" of a day, such as "2026-12-21".
std::string format_day(DayKey day);

/// Reads exactly "YYYY-MM-DD" (digits, '-' at the fifth and eighth characters, a real date).
std::optional<DayKey> parse_day(std::string_view text) noexcept;

/// "%Y-%m-%dT%H:%M:%S" of `time` in UTC, seconds truncated: "2026-12-21T19:42:05".
std::string format_utc_timestamp(SysTime time);

/// Appends the same 19 characters to `out`.
void append_utc_timestamp(std::string& out, SysTime time);

}  // namespace ovix::sdk
