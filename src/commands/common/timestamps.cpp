/*
 * Finds the machine's UTC offset for an instant and prints instants in the offset they carry. Both
 * formatters get their calendar fields from one helper, so date and time stamp agree on the day.
 */
#include "commands/common/timestamps.hpp"

#include <fmt/format.h>
#include <time.h>

#include <cstdlib>

namespace ovix::cli {
namespace {

struct Civil {
  int year;
  unsigned month, day, hour, minute;
};

Civil civil_of(const ZonedTime& time) {
  using namespace std::chrono;
  // Adding the offset gives local wall time in a UTC type; the result is for splitting into
  // fields, not an instant to compare.
  const sys_seconds local = time.utc + time.offset;
  // Floor, unlike truncation, keeps instants before 1970 on the right day and the time of day
  // non-negative.
  const sys_days day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()), static_cast<unsigned>(hms.hours().count()),
          static_cast<unsigned>(hms.minutes().count())};
}

}  // namespace

ZonedTime local_zoned_time(std::chrono::system_clock::time_point time) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(time);
  const time_t t = static_cast<time_t>(secs.time_since_epoch().count());
  tm local{};
  std::chrono::seconds offset{0};
  // If the conversion fails, the offset stays zero and the time is shown as UTC.
  if (::localtime_r(&t, &local) != nullptr) offset = std::chrono::seconds(local.tm_gmtoff);
  return {secs, offset};
}

std::string format_timestamp_with_zone(const ZonedTime& time) {
  const Civil c = civil_of(time);
  std::string zone = "UTC";
  if (time.offset.count() != 0) {
    const long long total = time.offset.count();
    // The sign is printed apart from the digits, so offsets under an hour keep it: -45 s gives
    // "-00:00:45", and -19800 s gives "-05:30".
    const long long a = std::llabs(total);
    zone += fmt::format("{}{:02}:{:02}", total < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    if (a % 60 != 0) zone += fmt::format(":{:02}", a % 60);
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} {}", c.year, c.month, c.day, c.hour, c.minute,
                     zone);
}

std::string format_local_date(const ZonedTime& time) {
  const Civil c = civil_of(time);
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

}  // namespace ovix::cli
