#include "base/time/local_date.hpp"

#include <ctime>

namespace ovix::base {

std::chrono::year_month_day local_date(std::chrono::sys_seconds time) {
  const auto t = static_cast<std::time_t>(time.time_since_epoch().count());
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr)
    return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(time)};
  return std::chrono::year_month_day{std::chrono::year{local.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
}

std::chrono::year_month_day local_date(std::chrono::system_clock::time_point time) {
  return local_date(std::chrono::floor<std::chrono::seconds>(time));
}

bool days_meet(std::chrono::year_month_day first, std::chrono::year_month_day last,
               std::chrono::year_month_day from, std::chrono::year_month_day to) {
  return !(last < from || to < first);
}

}  // namespace ovix::base
