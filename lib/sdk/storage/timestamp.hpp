#pragma once

// RFC 3339 texts of UTC times, as the SDK's records store them.

#include <string>

#include "sdk/logs/utc_time.hpp"

namespace ovix::sdk {

/// "2026-12-21T19:42:05+00:00": the date, "T", the time to the second, a fraction only when
/// the sub-second part is not zero (3 digits for whole milliseconds, else 6 for whole
/// microseconds, else 9), then "+00:00".
std::string format_rfc3339_utc(SysTime time);

/// `format_rfc3339_utc` of the current time.
std::string rfc3339_utc_now();

}  // namespace ovix::sdk
