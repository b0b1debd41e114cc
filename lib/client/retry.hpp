#pragma once

// Retry policy of requests: the wait before each retransmission, and the debug text of a
// duration used in their log lines.

#include <chrono>
#include <cstdint>
#include <string>

namespace ovix::client {

enum class RetryKind : std::uint8_t { Fixed, Exponential };

/// How long to wait before each retransmission, and how many there are.
struct RetryPolicy {
  RetryKind kind = RetryKind::Fixed;
  /// Exponential kind only: the longest wait.
  std::uint64_t max_delay_ms = 0;
  std::uint64_t base_delay_ms = 0;
  /// Retransmissions after the first send.
  std::uint32_t max_retries = 0;

  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};

/// The wait before attempt `n` (0 = the wait after the first send): the base delay under the
/// fixed kind; base × 2^min(n, 10) under the exponential kind, the maximum when that overflows
/// or exceeds it. Waits beyond the range of `milliseconds` are cut to its largest value.
std::chrono::milliseconds retry_delay(const RetryPolicy& policy, std::uint32_t attempt) noexcept;

/// `now + delay`, or the clock's last time point when that lies beyond its range.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     std::chrono::milliseconds delay) noexcept;

/// The debug text of a duration used in log lines: the largest unit among s, ms, µs and ns
/// in which the value is at least 1, with every significant decimal ("8s", "1.5s",
/// "400.123456ms", "12µs", "0ns").
std::string format_elapsed(std::chrono::nanoseconds elapsed);

}  // namespace ovix::client
