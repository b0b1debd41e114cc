#pragma once

// Calendar dates and times of the log files: UTC, proleptic Gregorian, no time-zone database.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time/civil_date.hpp"

namespace ovix::sdk {

using SysTime = std::chrono::system_clock::time_point;

using base::civil_from_day;
using base::CivilDate;
using base::day_from_civil;
using base::DayKey;
using base::is_valid_date;

/// The current time from the system clock.
SysTime utc_now() noexcept;

/// The UTC day of `time`.
DayKey utc_day(SysTime time) noexcept;

/// "%Y-%m-%d" of a day, such as "2026-12-21".
std::string format_day(DayKey day);

/// Reads exactly "YYYY-MM-DD" (digits, '-' at the fifth and eighth characters, a real date).
std::optional<DayKey> parse_day(std::string_view text) noexcept;

/// "%Y-%m-%dT%H:%M:%S" of `time` in UTC, seconds truncated: "2026-12-21T19:42:05".
std::string format_utc_timestamp(SysTime time);

/// Appends the same 19 characters to `out`.
void append_utc_timestamp(std::string& out, SysTime time);

}  // namespace ovix::sdk
