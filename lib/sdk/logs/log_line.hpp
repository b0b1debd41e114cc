#pragma once

// The text lines of the SDK log.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/log/level.hpp"
#include "sdk/logs/utc_time.hpp"

namespace ovix::sdk {

/// Appends one record's line: "[", the UTC time "%Y-%m-%dT%H:%M:%S", a blank, the level in
/// capitals left-aligned in five columns, " ovix_sdk] ", the message and a line feed. The
/// target is not written.
void append_log_line(std::string& out, SysTime time, base::log::Level level,
                     std::string_view message);

/// The same line as a new string.
std::string format_log_line(SysTime time, base::log::Level level, std::string_view message);

/// "[<time> WARN  ovix_sdk] logging sink overloaded: <dropped> message(s) dropped\n".
std::string overloaded_line(SysTime time, std::uint64_t dropped);

/// "[<time> WARN  ovix_sdk] SDK file logging resumed after an interruption. Some messages may
/// have been lost.\n".
std::string resumed_line(SysTime time);

}  // namespace ovix::sdk
