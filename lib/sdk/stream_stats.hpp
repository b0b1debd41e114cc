#pragma once

// Per-stream statistics of the process: for every (device serial number, topic) the messages
// received, duplicated, reordered and missing (sequence gaps, in steps of the stream's rate
// divisor) and the messages lost by lagging subscribers.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ovix::sdk {

/// The five counters of one stream (or the sum over a device's streams).
struct StreamCounters {
  std::uint64_t received = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t reordered = 0;
  std::uint64_t gaps = 0;
  std::uint64_t lagged = 0;  ///< messages lost by lagging subscribers
  friend bool operator==(const StreamCounters&, const StreamCounters&) = default;
};

/// The statistics entry of one stream. Thread-safe.
class StreamStats {
 public:
  /// Counts one received message with sequence number `seq`. With a previous number known, an
  /// equal one counts a duplicate; a step backwards (the 16-bit difference read as negative) a
  /// reorder, taking one off the gap count; a forward step that is a multiple of the divisor
  /// adds (step / divisor) - 1 gaps. `seq` becomes the previous number.
  void record_sequence(std::uint32_t seq);
  /// Drops the previous sequence number (the next message starts a new run).
  void forget();
  /// Sets the expected sequence step (values below 2 count as 1) and forgets.
  void set_divisor(std::uint16_t divisor);
  void add_lag(std::uint64_t n) { lagged_.fetch_add(n, std::memory_order_relaxed); }

  StreamCounters counters() const;
  std::uint16_t divisor() const;

 private:
  mutable std::mutex mutex_;  // the sequence state
  std::optional<std::uint32_t> previous_;
  std::uint16_t divisor_ = 1;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> duplicates_{0};
  std::atomic<std::uint64_t> reordered_{0};
  std::atomic<std::uint64_t> gaps_{0};
  std::atomic<std::uint64_t> lagged_{0};
};

/// The process-wide map of statistics entries, created on first use.
class StreamStatsRegistry {
 public:
  static StreamStatsRegistry& global();

  /// The entry of (device, topic), created when missing; it forgets its previous sequence
  /// number.
  std::shared_ptr<StreamStats> open(std::string_view device, std::string_view topic);
  /// Sets the divisor of (device, topic), creating the entry.
  void set_divisor(std::string_view device, std::string_view topic, std::uint16_t divisor);
  /// Adds `n` lost messages to (device, topic), creating the entry.
  void record_lag(std::string_view device, std::string_view topic, std::uint64_t n);
  /// The entry, or nullptr when none was made.
  std::shared_ptr<StreamStats> find(std::string_view device, std::string_view topic) const;
  /// The counters summed over every entry of `device`.
  StreamCounters device_totals(std::string_view device) const;

  struct Impl;
  StreamStatsRegistry();
  ~StreamStatsRegistry();

 private:
  std::shared_ptr<StreamStats> entry(std::string_view device, std::string_view topic);
  std::unique_ptr<Impl> impl_;
};

/// Adds `n` messages lost by a lagging subscriber of (device, topic) to the global registry.
void record_subscription_lag(std::string_view device, std::string_view topic, std::uint64_t n);

/// The sequence divisor for a stream of native rate `native_hz` delivered at `requested_hz`:
/// 1 when the request is 0 or not below the native rate, else the quotient rounded to the
/// nearest integer (halves up), at least 1.
std::uint16_t divisor_from_rates(std::uint16_t native_hz, std::uint16_t requested_hz);

/// The 32-bit message counter at the start of a payload (a varint of at most five bytes), or
/// none when it is missing or malformed.
std::optional<std::uint32_t> decode_sequence_counter(std::span<const std::uint8_t> payload);

}  // namespace ovix::sdk
