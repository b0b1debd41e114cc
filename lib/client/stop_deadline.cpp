#include "client/stop_deadline.hpp"

#include <algorithm>
#include <atomic>

namespace ovix::client {
namespace {

using Clock = std::chrono::steady_clock;

constexpr Clock::rep kUnset = Clock::time_point::max().time_since_epoch().count();

/// The deadline's ticks since the clock's epoch; `kUnset` while not stopping.
std::atomic<Clock::rep> g_deadline{kUnset};
/// The limit the stop gave, in clock ticks: what a put-back's end starts anew.
std::atomic<Clock::rep> g_limit{Clock::duration(kStopCleanupLimit).count()};
/// The put-back scopes open now.
std::atomic<unsigned> g_put_backs{0};
/// The device holds that live now.
std::atomic<unsigned> g_device_holds{0};

/// Moves a set deadline to now + the stop's limit when that is later (never earlier, and
/// never sets one while the process is not stopping).
void restart_stop_deadline() noexcept {
  Clock::rep at = g_deadline.load();
  if (at == kUnset) return;
  const Clock::rep again =
      (Clock::now() + Clock::duration(g_limit.load())).time_since_epoch().count();
  while (at < again && !g_deadline.compare_exchange_weak(at, again)) {
  }
}

}  // namespace

void begin_stop_deadline(std::chrono::milliseconds limit) noexcept {
  // The limit first: a put-back that ends meanwhile starts the bound anew with it.
  if (g_deadline.load() == kUnset) g_limit.store(Clock::duration(limit).count());
  const Clock::rep at = (Clock::now() + limit).time_since_epoch().count();
  Clock::rep unset = kUnset;
  g_deadline.compare_exchange_strong(unset, at);
}

Clock::time_point stop_deadline() noexcept {
  if (g_put_backs.load() != 0) return Clock::time_point::max();
  return Clock::time_point(Clock::duration(g_deadline.load()));
}

Clock::time_point bounded_by_stop(Clock::time_point until) noexcept {
  return std::min(until, stop_deadline());
}

PutBackScope::PutBackScope() noexcept { g_put_backs.fetch_add(1); }

PutBackScope::~PutBackScope() {
  // Started anew before the scope counts as closed: no reader sees the old, passed deadline
  // between the two.
  restart_stop_deadline();
  g_put_backs.fetch_sub(1);
}

DeviceHold::DeviceHold() noexcept { g_device_holds.fetch_add(1); }

DeviceHold::~DeviceHold() { g_device_holds.fetch_sub(1); }

unsigned device_holds() noexcept { return g_device_holds.load(); }

}  // namespace ovix::client
