/*
 * Computes retry waits, turns a wait into a deadline and prints durations, using pure functions
 * with no shared state. A wait from retry_delay passes through to_millis and has the type
 * deadline_after takes. Both steps saturate where plain arithmetic would overflow.
 */
#include "client/retry.hpp"

#include <fmt/format.h>

#include <limits>

namespace ovix::client {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped first, since a larger count would turn negative in the signed cast.
std::chrono::milliseconds to_millis(std::uint64_t ms) noexcept {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms > kMax ? kMax : ms));
}

}  // namespace

Clock::time_point deadline_after(Clock::time_point now, std::chrono::milliseconds delay) noexcept {
  const auto room = Clock::time_point::max() - now;
  // Room is rounded down to milliseconds; scaling a huge delay up to a finer clock unit could
  // overflow.
  if (std::chrono::duration_cast<std::chrono::milliseconds>(room) <= delay) {
    return Clock::time_point::max();
  }
  return now + delay;
}

std::chrono::milliseconds retry_delay(const RetryPolicy& policy, std::uint32_t attempt) noexcept {
  if (policy.kind == RetryKind::Fixed) return to_millis(policy.base_delay_ms);
  const unsigned shift = attempt < 10 ? attempt : 10;
  const std::uint64_t base = policy.base_delay_ms;
  // Tested before shifting, which would silently drop high bits: base 2^60 with shift 10 exceeds
  // 2^54 - 1, so the maximum applies.
  if (base > (std::numeric_limits<std::uint64_t>::max() >> shift)) {
    return to_millis(policy.max_delay_ms);
  }
  const std::uint64_t delay = base << shift;
  return to_millis(delay > policy.max_delay_ms ? policy.max_delay_ms : delay);
}

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  const std::uint64_t ns = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
  std::uint64_t whole = ns;
  std::uint64_t fraction = 0;
  int digits = 0;
  const char* unit = "ns";
  if (ns >= 1'000'000'000) {
    whole = ns / 1'000'000'000, fraction = ns % 1'000'000'000, digits = 9, unit = "s";
  } else if (ns >= 1'000'000) {
    whole = ns / 1'000'000, fraction = ns % 1'000'000, digits = 6, unit = "ms";
  } else if (ns >= 1'000) {
    whole = ns / 1'000, fraction = ns % 1'000, digits = 3, unit = "\u00b5s";
  }
  std::string text = fmt::format("{}", whole);
  if (fraction != 0) {
    // Zero padding keeps place value: 1,050,000,000 ns leaves 50000000, padded to 050000000,
    // giving "1.05s".
    std::string decimals = fmt::format("{:0{}}", fraction, digits);
    while (!decimals.empty() && decimals.back() == '0') decimals.pop_back();
    text += '.';
    text += decimals;
  }
  return text + unit;
}

}  // namespace ovix::client
