/*
 * Keeps one entry per key with the time of its last admitted record and the count held since.
 */
#include "base/log/rate_limit.hpp"

#include <fmt/format.h>

namespace ovix::base::log {

std::optional<std::uint64_t> RateLimiter::admit(std::string_view key, Clock::time_point now) {
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) {
    entries_.emplace(std::string(key), Entry{now, 0});
    return 0;
  }
  Entry& entry = it->second;
  // Held records leave `last` alone, so a steady stream still gets one through per interval.
  if (now - entry.last < interval_) {
    ++entry.held;
    return std::nullopt;
  }
  const std::uint64_t held = entry.held;
  entry = Entry{now, 0};
  return held;
}

std::string suppressed_suffix(std::uint64_t held) {
  if (held == 0) return {};
  return fmt::format(" ({} similar messages suppressed)", held);
}

}  // namespace ovix::base::log
