#pragma once

#include <chrono>
#include <string>

namespace ovix::cli {

/// An instant and the offset from UTC it is shown in.
struct ZonedTime {
  std::chrono::sys_seconds utc;
  std::chrono::seconds offset{0};  ///< east of UTC positive
};

/// `time` (cut to whole seconds) with this machine's local offset at that instant.
ZonedTime local_zoned_time(std::chrono::system_clock::time_point time);

/// "%Y-%m-%d %H:%M" in the time's own offset, a blank and the zone: "UTC" for offset zero,
/// else "UTC+HH:MM" or "UTC-HH:MM", with ":SS" when the offset has seconds
/// ("2026-12-20 13:25 UTC+08:00").
std::string format_timestamp_with_zone(const ZonedTime& time);

/// "%Y-%m-%d" in the time's own offset.
std::string format_local_date(const ZonedTime& time);

}  // namespace ovix::cli
