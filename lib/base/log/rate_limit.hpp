#pragma once

// Warnings that could repeat on every frame, limited to one per interval (10 s by default) per
// text: a limiter admits the first record of a text, counts the ones it holds back, and hands
// that count to the next admitted record, which logs it as
// "<message> (<n> similar messages suppressed)".

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/log/log.hpp"

namespace ovix::base::log {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RateLimiter(Clock::duration interval = std::chrono::seconds(10)) : interval_(interval) {}

  /// When a record of `key` may be written at `now`: the number of records of that key held back
  /// since the last admitted one; otherwise none (and the record counts as held back). Not
  /// thread-safe: one limiter belongs to one task.
  std::optional<std::uint64_t> admit(std::string_view key, Clock::time_point now);

 private:
  struct Entry {
    Clock::time_point last;
    std::uint64_t held = 0;
  };
  Clock::duration interval_;
  std::unordered_map<std::string, Entry> entries_;
};

/// " (<n> similar messages suppressed)" for n > 0, else empty.
std::string suppressed_suffix(std::uint64_t held);

}  // namespace ovix::base::log

/// A warning limited by `limiter` (a `RateLimiter`), keyed by its format string, at `now`.
#define OVIX_LOG_WARN_LIMITED(limiter, now, target, text, ...)                      \
  do {                                                                              \
    if (auto ovix_held_ = (limiter).admit(text, (now))) {                           \
      OVIX_LOG_WARN(target, "{}{}", ::fmt::format(text __VA_OPT__(, ) __VA_ARGS__), \
                    ::ovix::base::log::suppressed_suffix(*ovix_held_));             \
    }                                                                               \
  } while (false)
