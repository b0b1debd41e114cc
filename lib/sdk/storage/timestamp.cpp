/*
 * Turns a system time into text by splitting it into whole seconds and a nanosecond remainder,
 * writing the seconds through the shared UTC helper and adding a fraction and offset here.
 */
#include "sdk/storage/timestamp.hpp"

#include <chrono>
#include <cstdint>

namespace ovix::sdk {

std::string format_rfc3339_utc(SysTime time) {
  using std::chrono::nanoseconds;
  // Floor, not truncation, keeps the remainder non-negative before 1970: -0.5 s becomes second -1
  // plus 500000000 ns, written as 23:59:59.500.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto nanos =
      static_cast<std::int64_t>(std::chrono::duration_cast<nanoseconds>(time - seconds).count());
  std::string out;
  append_utc_timestamp(out, seconds);
  if (nanos != 0) {
    // Milliseconds, microseconds or nanoseconds: the shortest of the three that is exact.
    std::int64_t fraction = nanos;
    int digits = 9;
    if (nanos % 1000000 == 0) {
      fraction = nanos / 1000000;
      digits = 3;
    } else if (nanos % 1000 == 0) {
      fraction = nanos / 1000;
      digits = 6;
    }
    char text[10];
    text[0] = '.';
    // Filled from the last digit backwards, which keeps leading zeros: 1000 ns gives fraction 1
    // with 6 digits, so ".000001". The buffer holds the point and at most 9 digits.
    for (int i = digits; i > 0; --i, fraction /= 10)
      text[i] = static_cast<char>('0' + fraction % 10);
    out.append(text, static_cast<std::size_t>(digits) + 1);
  }
  out += "+00:00";
  return out;
}

std::string rfc3339_utc_now() { return format_rfc3339_utc(utc_now()); }

}  // namespace ovix::sdk
