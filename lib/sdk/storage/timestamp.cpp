#include "sdk/storage/timestamp.hpp"

#include <chrono>
#include <cstdint>

#include <fmt/format.h>

namespace ovix::sdk {

std::string format_rfc3339_utc(SysTime time) {
  using std::chrono::nanoseconds;
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto nanos = static_cast<std::int64_t>(
      std::chrono::duration_cast<nanoseconds>(time - seconds).count());
  std::string out;
  append_utc_timestamp(out, seconds);
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      out += fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      out += fmt::format(".{:06}", nanos / 1000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

std::string rfc3339_utc_now() { return format_rfc3339_utc(utc_now()); }

}  // namespace ovix::sdk
