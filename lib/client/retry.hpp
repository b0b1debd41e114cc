#pragma once

// Retry policy and the tracker of sent requests that the message actor retransmits.

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/frame.hpp"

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

/// A tracked request: (session id, sequence number).
struct RetryKey {
  std::uint32_t session_id = 0;
  std::uint32_t seq = 0;
  friend auto operator<=>(const RetryKey&, const RetryKey&) = default;
};

/// What `RetryTracker::take_due` asks the actor to do for one due request.
struct RetryAction {
  enum class Kind : std::uint8_t { Retransmit, Expire };
  Kind kind = Kind::Retransmit;
  RetryKey key;
  /// Retransmit: the stored header with the retransmission flag (bit 0 of flags) set.
  core::Header header;
  /// Retransmit: a copy of the stored payload.
  std::vector<std::uint8_t> payload;
  /// Retransmit: the retransmission count after this one (1 for the first).
  std::uint32_t count = 0;
  /// Expire: the time since the first send.
  std::chrono::steady_clock::duration elapsed{};
};

/// The requests sent and not yet answered, with their retransmission deadlines. Owned by one
/// message actor; not thread-safe. Times are passed in, so rules are testable without waiting.
class RetryTracker {
 public:
  using Clock = std::chrono::steady_clock;

  struct Entry {
    core::Header header;
    std::vector<std::uint8_t> payload;
    Clock::time_point first_sent;
    Clock::time_point deadline;
    std::uint32_t count = 0;
  };

  explicit RetryTracker(RetryPolicy policy) : policy_(policy) {}

  /// Tracks a request sent at `now`: deadline now + `retry_delay(policy, 0)`, count 0. An entry
  /// with the same key is replaced.
  void register_request(RetryKey key, const core::Header& header,
                        std::span<const std::uint8_t> payload, Clock::time_point now = Clock::now());

  /// Removes and returns the entry of `key`.
  std::optional<Entry> remove(RetryKey key);

  /// Walks every entry in key order: a due entry with retransmissions left has its count
  /// raised, its deadline set to now + `retry_delay(policy, count)`, and yields a
  /// `Retransmit`; a due entry with none left yields an `Expire` and is removed.
  std::vector<RetryAction> take_due(Clock::time_point now = Clock::now());

  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }
  const RetryPolicy& policy() const { return policy_; }

 private:
  RetryPolicy policy_;
  std::map<RetryKey, Entry> entries_;
};

/// The debug text of a duration used in log lines: the largest unit among s, ms, µs and ns
/// in which the value is at least 1, with every significant decimal ("8s", "1.5s",
/// "400.123456ms", "12µs", "0ns").
std::string format_elapsed(std::chrono::nanoseconds elapsed);

}  // namespace ovix::client
