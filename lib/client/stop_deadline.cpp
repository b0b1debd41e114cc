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

/// The net's state: `kDecided`, `kWorkRunning`, and the number of open holds in the bits below.
constexpr unsigned kDecided = 1u << 31;
constexpr unsigned kWorkRunning = 1u << 30;
std::atomic<unsigned> g_forced_end{0};

/// Applies `change` to the net's state once the net has not decided, waiting while it has.
template <class Change>
void change_unless_decided(Change change) noexcept {
  unsigned seen = g_forced_end.load();
  for (;;) {
    if ((seen & kDecided) != 0) {
      g_forced_end.wait(seen);
      seen = g_forced_end.load();
      continue;
    }
    if (g_forced_end.compare_exchange_weak(seen, change(seen))) return;
  }
}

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

bool stop_requested() noexcept { return g_deadline.load() != kUnset; }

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

ForcedEndHold::ForcedEndHold() noexcept {
  change_unless_decided([](unsigned state) { return state + 1; });
}

ForcedEndHold::~ForcedEndHold() { g_forced_end.fetch_sub(1); }

void mark_command_work(bool running) noexcept {
  change_unless_decided(
      [running](unsigned state) { return running ? state | kWorkRunning : state & ~kWorkRunning; });
}

bool command_work_running() noexcept { return (g_forced_end.load() & kWorkRunning) != 0; }

bool decide_forced_end() noexcept {
  unsigned running = kWorkRunning;
  return g_forced_end.compare_exchange_strong(running, kWorkRunning | kDecided);
}

void stand_down_forced_end() noexcept {
  g_forced_end.fetch_and(~kDecided);
  g_forced_end.notify_all();
}

DeviceHold::DeviceHold() noexcept { g_device_holds.fetch_add(1); }

DeviceHold::~DeviceHold() { g_device_holds.fetch_sub(1); }

unsigned device_holds() noexcept { return g_device_holds.load(); }

}  // namespace ovix::client
