/*
 * Turns instants into calendar dates in the process's time zone and works on spans of days. The
 * overload for the system clock reduces its instant to whole seconds and calls the other.
 */
#include "base/time/local_date.hpp"

#include <algorithm>
#include <ctime>

namespace ovix::base {

std::chrono::year_month_day local_date(std::chrono::sys_seconds time) {
  const auto t = static_cast<std::time_t>(time.time_since_epoch().count());
  std::tm local{};
  // The call gives null when the year does not fit `std::tm`; the UTC day stands in.
  if (::localtime_r(&t, &local) == nullptr)
    return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(time)};
  // `tm_year` counts from 1900 and `tm_mon` from 0.
  return std::chrono::year_month_day{std::chrono::year{local.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
}

std::chrono::year_month_day local_date(std::chrono::system_clock::time_point time) {
  // Rounds down, not towards zero: half a second before 1970 belongs to second -1, still in 1969
  // in UTC.
  return local_date(std::chrono::floor<std::chrono::seconds>(time));
}

std::chrono::year_month_day earliest_date() {
  return std::chrono::year_month_day{std::chrono::year{0}, std::chrono::January,
                                     std::chrono::day{1}};
}

std::chrono::year_month_day days_before(std::chrono::year_month_day today, std::uint64_t back) {
  const std::chrono::sys_days earliest{earliest_date()};
  const std::chrono::sys_days day{today};
  // Counted in unsigned days from the earliest: no count wraps, however large `back` is.
  const auto since = static_cast<std::uint64_t>((day - earliest).count());
  // The first test must stay, because `since` is a huge wrapped number when `day` lies before the
  // earliest. Past both tests `back` is below `since`, so the cast below cannot overflow.
  if (day < earliest || back >= since) return earliest_date();
  return std::chrono::year_month_day{day - std::chrono::days{static_cast<std::int64_t>(back)}};
}

bool days_meet(std::chrono::year_month_day first, std::chrono::year_month_day last,
               std::chrono::year_month_day from, std::chrono::year_month_day to) {
  // The references point to the parameters, which outlive them.
  const auto [earlier, later] = std::minmax(first, last);
  return !(later < from || to < earlier);
}

}  // namespace ovix::base
