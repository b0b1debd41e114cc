/*
 * Sorts each step between consecutive sequence numbers into duplicate, reorder or gap, and keeps
 * the counters in one shared entry per (device, topic). Lookups hold the registry's mutex just
 * long enough to find or create the entry; the work on it then runs under the entry's own mutex or
 * on its atomics. Opening a stream or changing its divisor drops the previous number but leaves
 * the counters as they are.
 */
#include "sdk/stream_stats.hpp"

#include <map>
#include <utility>

#include "core/compact/compact.hpp"

namespace ovix::sdk {

void StreamStats::record_sequence(std::uint32_t seq) {
  received_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  if (previous_) {
    // Unsigned subtraction keeps the step right across a wrap: from 0xFFFFFFFF to 0 it is 1. Going
    // from 5 to 4 gives 65535, which reads as -1 below.
    const auto step = static_cast<std::uint16_t>(seq - *previous_);
    if (step == 0) {
      duplicates_.fetch_add(1, std::memory_order_relaxed);
    } else if (static_cast<std::int16_t>(step) < 0) {
      reordered_.fetch_add(1, std::memory_order_relaxed);
      std::uint64_t gaps = gaps_.load(std::memory_order_relaxed);
      // Stops at zero, since an unsigned count taken below it would wrap to a huge number. A
      // failed exchange reloads `gaps`, so the test is made on the fresh value.
      while (gaps > 0 && !gaps_.compare_exchange_weak(gaps, gaps - 1)) {
      }
    } else if (step % divisor_ == 0) {
      // With divisor 2, going from 10 to 16 is a step of 6: 6 / 2 - 1 = 2 messages missing. A step
      // of exactly 2 adds 0.
      gaps_.fetch_add(step / divisor_ - 1, std::memory_order_relaxed);
    }
  }
  previous_ = seq;
}

void StreamStats::forget() {
  std::lock_guard lock(mutex_);
  previous_.reset();
}

void StreamStats::set_divisor(std::uint16_t divisor) {
  std::lock_guard lock(mutex_);
  // Zero must not get through: `record_sequence` divides by this value.
  divisor_ = divisor < 2 ? 1 : divisor;
  // The next step would otherwise span the change and be measured with the wrong divisor.
  previous_.reset();
}

StreamCounters StreamStats::counters() const {
  // Five separate loads without the mutex: a message recorded meanwhile may show in one counter
  // and not yet in another.
  return {received_.load(), duplicates_.load(), reordered_.load(), gaps_.load(), lagged_.load()};
}

std::uint16_t StreamStats::divisor() const {
  std::lock_guard lock(mutex_);
  return divisor_;
}

struct StreamStatsRegistry::Impl {
  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<StreamStats>, std::less<>> map;
};

StreamStatsRegistry::StreamStatsRegistry() : impl_(std::make_unique<Impl>()) {}
StreamStatsRegistry::~StreamStatsRegistry() = default;

StreamStatsRegistry& StreamStatsRegistry::global() {
  static StreamStatsRegistry* registry = new StreamStatsRegistry();  // never destroyed
  return *registry;
}

std::shared_ptr<StreamStats> StreamStatsRegistry::entry(std::string_view device,
                                                        std::string_view topic) {
  std::lock_guard lock(impl_->mutex);
  auto key = std::make_pair(std::string(device), std::string(topic));
  // A missing key yields a null slot, filled before the lock is released, so concurrent callers
  // get the same entry.
  auto& slot = impl_->map[std::move(key)];
  if (!slot) slot = std::make_shared<StreamStats>();
  return slot;
}

std::shared_ptr<StreamStats> StreamStatsRegistry::open(std::string_view device,
                                                       std::string_view topic) {
  auto stats = entry(device, topic);
  stats->forget();
  return stats;
}

void StreamStatsRegistry::set_divisor(std::string_view device, std::string_view topic,
                                      std::uint16_t divisor) {
  entry(device, topic)->set_divisor(divisor);
}

void StreamStatsRegistry::record_lag(std::string_view device, std::string_view topic,
                                     std::uint64_t n) {
  entry(device, topic)->add_lag(n);
}

std::shared_ptr<StreamStats> StreamStatsRegistry::find(std::string_view device,
                                                       std::string_view topic) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->map.find(std::make_pair(std::string(device), std::string(topic)));
  return it == impl_->map.end() ? nullptr : it->second;
}

StreamCounters StreamStatsRegistry::device_totals(std::string_view device) const {
  StreamCounters total;
  std::lock_guard lock(impl_->mutex);
  for (const auto& [key, stats] : impl_->map) {
    if (key.first != device) continue;
    const StreamCounters c = stats->counters();
    total.received += c.received;
    total.duplicates += c.duplicates;
    total.reordered += c.reordered;
    total.gaps += c.gaps;
    total.lagged += c.lagged;
  }
  return total;
}

void record_subscription_lag(std::string_view device, std::string_view topic, std::uint64_t n) {
  StreamStatsRegistry::global().record_lag(device, topic, n);
}

std::uint16_t divisor_from_rates(std::uint16_t native_hz, std::uint16_t requested_hz) {
  if (requested_hz == 0 || requested_hz >= native_hz) return 1;
  // Adding half the divisor first rounds to nearest: 100 Hz at 30 Hz gives (100 + 15) / 30 = 3,
  // and 50 at 20 gives 60 / 20 = 3.
  const unsigned quotient = (unsigned{native_hz} + requested_hz / 2) / requested_hz;
  return static_cast<std::uint16_t>(quotient < 1 ? 1 : quotient);
}

std::optional<std::uint32_t> decode_sequence_counter(std::span<const std::uint8_t> payload) {
  auto value = core::compact_decode<std::uint32_t>(payload);
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace ovix::sdk
