/*
 * Builds the text lines of the SDK log, all through append_log_line, so records and the logger's
 * own notes share the column layout that the terminal colouring relies on.
 */
#include "sdk/logs/log_line.hpp"

#include <fmt/format.h>

namespace ovix::sdk {

void append_log_line(std::string& out, SysTime time, base::log::Level level,
                     std::string_view message) {
  const std::string_view label = base::log::level_label(level);
  // 38 is bracket 1, time 19, blank 1, level 5, " ovix_sdk] " 11 and line feed 1.
  out.reserve(out.size() + 38 + message.size());
  out.push_back('[');
  append_utc_timestamp(out, time);
  out.push_back(' ');
  out.append(label);
  // The guard keeps the unsigned subtraction from wrapping; "INFO" gets one blank.
  if (label.size() < 5) out.append(5 - label.size(), ' ');
  out.append(" ovix_sdk] ");
  out.append(message);
  out.push_back('\n');
}

std::string format_log_line(SysTime time, base::log::Level level, std::string_view message) {
  std::string line;
  append_log_line(line, time, level, message);
  return line;
}

std::string overloaded_line(SysTime time, std::uint64_t dropped) {
  return format_log_line(time, base::log::Level::Warn,
                         fmt::format("logging sink overloaded: {} message(s) dropped", dropped));
}

std::string resumed_line(SysTime time) {
  return format_log_line(
      time, base::log::Level::Warn,
      "SDK file logging resumed after an interruption. Some messages may have been lost.");
}

}  // namespace ovix::sdk
