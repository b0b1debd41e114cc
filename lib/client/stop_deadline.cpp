#include "client/stop_deadline.hpp"

#include <algorithm>
#include <atomic>

namespace ovix::client {
namespace {

using Clock = std::chrono::steady_clock;

/// The deadline's ticks since the clock's epoch; the largest value while not stopping.
std::atomic<Clock::rep> g_deadline{Clock::time_point::max().time_since_epoch().count()};

}  // namespace

void begin_stop_deadline(std::chrono::milliseconds limit) noexcept {
  const Clock::rep at = (Clock::now() + limit).time_since_epoch().count();
  Clock::rep unset = Clock::time_point::max().time_since_epoch().count();
  g_deadline.compare_exchange_strong(unset, at);
}

Clock::time_point stop_deadline() noexcept {
  return Clock::time_point(Clock::duration(g_deadline.load()));
}

Clock::time_point bounded_by_stop(Clock::time_point until) noexcept {
  return std::min(until, stop_deadline());
}

}  // namespace ovix::client
