#pragma once

// The calendar date of an instant in the process's time zone.

#include <chrono>

namespace ovix::base {

/// The calendar date of `time` in the process's time zone (TZ, as localtime_r(3) reads it; the
/// UTC date when it cannot tell).
std::chrono::year_month_day local_date(std::chrono::system_clock::time_point time);

}  // namespace ovix::base
