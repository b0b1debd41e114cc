#pragma once

// The calendar date of an instant in the process's time zone, and spans of calendar days.

#include <chrono>
#include <cstdint>

namespace ovix::base {

/// The calendar date of `time` in the process's time zone (TZ, as localtime_r(3) reads it; the
/// UTC date when it cannot tell). Counted in seconds, so that any date of the calendar (a file
/// named by the year 0, say) is read without passing through the clock's nanoseconds, which
/// reach only from 1677 to 2262.
std::chrono::year_month_day local_date(std::chrono::sys_seconds time);
/// The same for an instant of the system clock.
std::chrono::year_month_day local_date(std::chrono::system_clock::time_point time);

/// The earliest day a date of four-digit years can carry: 0000-01-01.
std::chrono::year_month_day earliest_date();

/// The day `back` days before `today`, or `earliest_date` when that lies before it: a span of
/// days reaching past the first day a date can carry ends there (no count wraps).
std::chrono::year_month_day days_before(std::chrono::year_month_day today, std::uint64_t back);

/// Whether the days between `first` and `last` and those from `from` to `to` (each both
/// included) share a day: what holds lines of several days, such as a run or a log file written
/// across midnight, meets the days asked for when any one of its days is among them. `first`
/// and `last` are a span's two ends in either order (a clock set back while a run went on ends
/// it on a day before the one it began on); `from` after `to` asks for no day.
bool days_meet(std::chrono::year_month_day first, std::chrono::year_month_day last,
               std::chrono::year_month_day from, std::chrono::year_month_day to);

}  // namespace ovix::base
