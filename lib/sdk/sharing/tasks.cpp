/*
 * Runs the background side of sharing a device: coroutines wait on Zenoh tokens or device events,
 * and detached threads do the blocking reconnects, disconnects and clean-up. Both bridge watchers
 * pass through `watch`, whose callback starts a thread with its own copy of a `WatcherContext`. An
 * atomic flag shared by those copies admits one thread at a time, and the thread's guard object
 * clears it on exit. Threads hold the host weakly while they sleep and lock it just for a call, so
 * a host that has gone ends the work quietly. Cancelling a task's token stops new threads but does
 * not interrupt one already running.
 */
#include "sdk/sharing/tasks.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <thread>
#include <variant>

#include "base/log/log.hpp"
#include "base/thread_name.hpp"
#include "client/manager/client_manager.hpp"
#include "client/zenoh/bridge.hpp"
#include "client/zenoh/keys.hpp"
#include "client/zenoh/session_open.hpp"
#include "client/zenoh/watcher.hpp"
#include "sdk/runtime/background_task.hpp"
#include "sdk/sharing/held_retry.hpp"
#include "sdk/sharing/presence.hpp"

namespace ovix::sdk::sharing {
namespace {

using base::channel::ChannelErrc;
using client::DeviceEvent;

constexpr std::string_view kTarget = "ovix_sdk::manager";

/// Sleeps `d` in small steps; false when the host went away meanwhile.
void sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

/// Clears the in-progress flag when the watcher ends, whichever way.
struct ClearOnExit {
  std::shared_ptr<std::atomic<bool>> flag;
  bool keep = false;
  ~ClearOnExit() {
    if (flag && !keep) flag->store(false);
  }
};

}  // namespace

std::chrono::milliseconds takeover_wait(std::size_t rank, std::chrono::milliseconds base_delay,
                                        std::chrono::milliseconds jitter,
                                        const WatcherTimings& timings) {
  // With the default timings, rank 2, no base delay and 137 ms of jitter this gives 1000 + 2 ×
  // 2000 + 0 + 137 = 5137 ms. Rank steps of 2000 ms exceed the largest jitter of 499 ms, so nodes
  // with equal base delays wake in rank order. The cast keeps the arithmetic signed.
  return timings.takeover_base + timings.per_rank * static_cast<long>(rank) + base_delay + jitter;
}

std::chrono::milliseconds wall_clock_jitter() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000;
  // A clock set before the epoch gives a negative remainder, which is clamped to 0 so that jitter
  // never shortens the wait. For example, 123456789 ns into the second gives 123456789 % 500 = 289
  // ms.
  return std::chrono::milliseconds((ns < 0 ? 0 : ns) % 500);
}

void run_grace_watcher(WatcherContext c, WatcherTimings timings) {
  ClearOnExit clear{c.in_progress};
  sleep_for(timings.grace);
  // A short bridge restart must not cost the user the connection. Returning here clears the flag,
  // so a later outage gets its own grace period.
  if (is_device_alive(c.device_key)) {
    OVIX_LOG_INFO(kTarget, "[{}] @alive returned within grace period; keeping connection", c.label);
    return;
  }
  OVIX_LOG_WARN(kTarget, "[{}] Bridge still down, disconnecting", c.label);
  // Locked after the sleep, so the grace period does not prolong the host's life.
  auto host = c.host.lock();
  if (!host) return;
  // Passing `expected` ties the request to the connection this watcher was started for, not just
  // to the name.
  auto done = host->disconnect_by_name(c.name, kCloseReasonBridgeDown, c.expected);
  if (!done) {
    OVIX_LOG_WARN(kTarget, "[{}] Disconnect on bridge-down failed: {}", c.label,
                  done.error().message());
    return;
  }
  clear.keep = true;  // the device is gone: the flag stays set
}

namespace {

/// Tells the host that a takeover began, and, whichever way the watcher ends, whether it left
/// the device connected.
struct TakeoverSpan {
  std::weak_ptr<SharingHost> host;
  std::string name;
  std::shared_ptr<client::ClientManager> expected;
  bool connected = false;
  TakeoverSpan(std::weak_ptr<SharingHost> h, std::string n,
               std::shared_ptr<client::ClientManager> e)
      : host(std::move(h)), name(std::move(n)), expected(std::move(e)) {
    // Runs before the takeover's wait, so the host knows of the takeover for the whole delay and
    // not just during the reconnect.
    if (auto held = host.lock()) held->takeover_started(name, expected);
  }
  ~TakeoverSpan() {
    // `connected` is still false on every return before the reconnect, so an abandoned takeover is
    // reported as not connected. A host that has gone gets no report.
    if (auto held = host.lock()) held->takeover_ended(name, expected, connected);
  }
  // A copy would call `takeover_ended` a second time for the same takeover.
  TakeoverSpan(const TakeoverSpan&) = delete;
  TakeoverSpan& operator=(const TakeoverSpan&) = delete;
};

}  // namespace

namespace {

/// Connects `c.name` again, tried again while the device refuses because it holds a session
/// (within `timings.held_wait`), telling the host before each pause. The host is taken for each
/// try only: one that went away ends the tries.
Result<void, SdkError> connect_taken_over(const WatcherContext& c, const WatcherTimings& timings,
                                          const std::string& serial_number) {
  HeldRetry retry;
  retry.heartbeat_timeout = timings.heartbeat_timeout;
  retry.until = HeldClock::now() + timings.held_wait;
  // The lambdas capture by reference, which is sound because `try_while_held` is called within
  // this function and they are not kept beyond it.
  const auto attempt = [&c]() -> Result<void, SdkError> {
    auto host = c.host.lock();
    if (!host) return fail(SdkError::device_not_found());
    return host->connect_by_name(c.name);
  };
  const auto waiting = [&c, &timings, &serial_number](const HeldWait& wait) {
    // The first refusal is told as `Held` and the second as `StillHeld`; from the third on the
    // retries go on without notices or log lines.
    if (wait.refusals > 2) return;
    TakeoverNotice notice;
    notice.kind = wait.refusals == 1 ? TakeoverNotice::Kind::Held : TakeoverNotice::Kind::StillHeld;
    notice.name = c.name;
    notice.serial_number = serial_number;
    // Rounded up so the announced pause is not shorter than the real one: 2999.2 ms left becomes
    // 3000 ms. A try that is already due gives 0 rather than a negative wait.
    notice.wait =
        std::max(std::chrono::milliseconds(0),
                 std::chrono::ceil<std::chrono::milliseconds>(wait.next_try - HeldClock::now()));
    notice.bound = timings.held_wait;
    OVIX_LOG_INFO(kTarget, "[{}] Device holds another session; trying again in {}", c.label,
                  duration_debug(notice.wait));
    if (auto host = c.host.lock()) host->takeover_notice(notice);
  };
  // Asks without locking, so the check itself never keeps the host alive.
  const auto stopped = [&c] { return c.host.expired(); };
  return try_while_held(attempt, retry, waiting, stopped);
}

void tell_failure(const WatcherContext& c, const std::string& serial_number,
                  const SdkError& error) {
  TakeoverNotice notice;
  notice.kind = TakeoverNotice::Kind::Failed;
  notice.name = c.name;
  notice.serial_number = serial_number;
  notice.error = error.message();
  if (auto host = c.host.lock()) host->takeover_notice(notice);
}

}  // namespace

void run_takeover_watcher(WatcherContext c, WatcherTimings timings) {
  ClearOnExit clear{c.in_progress};
  // Declared after `clear` and therefore destroyed before it: the host hears that this takeover
  // ended before the flag lets another one start. Swapping the two lines would allow the reports
  // of two takeovers to overlap.
  TakeoverSpan span(c.host, c.name, c.expected);
  // Read before the disconnect and kept as a copy for the notices. A null `expected` gives an
  // empty serial number.
  const std::string serial_number = c.expected ? c.expected->serial_number() : std::string();
  // The rank is taken once, before the wait. Whether another node has acted meanwhile is found out
  // after the sleep by looking for a live bridge.
  const std::size_t rank = query_node_rank(c.device_key, c.priority);
  const auto wait =
      takeover_wait(rank, c.base_delay,
                    timings.jitter ? wall_clock_jitter() : std::chrono::milliseconds(0), timings);
  OVIX_LOG_INFO(kTarget, "[{}] Bridge down, priority={}, rank={}, waiting {}", c.label, c.priority,
                rank, duration_debug(wait));
  sleep_for(wait);
  bool through_new_bridge = false;
  {
    // The strong reference ends with this block, so the retries that follow, which can last
    // `held_wait`, do not hold the host.
    auto host = c.host.lock();
    if (!host) return;
    if (check_bridge_alive(c.device_key)) {
      OVIX_LOG_INFO(kTarget, "[{}] New bridge already exists, reconnecting via Zenoh", c.label);
      // With a new bridge up, the old connection has to be gone before connecting through it, so
      // an error ends the takeover here. The other branch only logs the error and still tries to
      // connect.
      auto held = host->disconnect_by_name(c.name, kCloseReasonUser, c.expected);
      if (!held) {
        OVIX_LOG_ERROR(kTarget, "[{}] Failed to disconnect before bridge replacement: {}", c.label,
                       held.error().message());
        return;
      }
      // A false value means the name no longer belongs to `expected`; connecting now would disturb
      // whatever took its place.
      if (!*held) return;
      through_new_bridge = true;
    } else {
      auto held = host->disconnect_by_name(c.name, kCloseReasonUser, c.expected);
      if (!held) {
        OVIX_LOG_DEBUG(kTarget, "Disconnect before takeover: {}", held.error().message());
      } else if (!*held) {
        OVIX_LOG_INFO(kTarget, "[{}] Takeover skipped: alias re-bound", c.label);
        return;
      }
    }
  }
  auto connected = connect_taken_over(c, timings, serial_number);
  // Must be set before the function returns, since the destructor of `span` passes it to the host.
  span.connected = connected.has_value();
  if (through_new_bridge) {
    if (!connected) tell_failure(c, serial_number, connected.error());
  } else if (connected) {
    OVIX_LOG_INFO(kTarget, "[{}] Takeover succeeded (priority={})", c.label, c.priority);
  } else {
    OVIX_LOG_WARN(kTarget, "[{}] Takeover failed: {}", c.label, connected.error().message());
    tell_failure(c, serial_number, connected.error());
  }
}

asio::awaitable<void> node_token_task(std::string name, std::string device_key, NodeReply reply,
                                      base::channel::CancellationToken stop) {
  auto session = co_await client::zenoh::async_get_shared_zenoh_session();
  if (!session) {
    OVIX_LOG_ERROR(kTarget, "Failed to get Zenoh session for @node token: {}",
                   session.error().message());
    // Each path through this task sends exactly one reply, so whoever waits for the number is
    // always answered.
    reply.send(Result<std::uint32_t, std::string>(fail(session.error().message())));
    co_return;
  }
  auto keys = (*session)->liveliness_get(client::zenoh::node_wildcard_key(device_key));
  // A failed query counts as an empty list, so numbering then starts as if no node were present.
  const auto number = client::zenoh::next_node_number(keys ? *keys : std::vector<std::string>{});
  if (!number) {
    const std::string text = "no node number is left above the highest one in use";
    OVIX_LOG_WARN(kTarget, "Failed to declare @node token: {}", text);
    reply.send(Result<std::uint32_t, std::string>(fail(text)));
    co_return;
  }
  auto token = (*session)->declare_token(client::zenoh::node_key(device_key, *number));
  if (!token) {
    OVIX_LOG_WARN(kTarget, "Failed to declare @node token: {}", token.error());
    reply.send(Result<std::uint32_t, std::string>(fail(token.error())));
    co_return;
  }
  OVIX_LOG_INFO(kTarget, "[{}] Declared @node token (priority={})", name, *number);
  // Sent before the wait, so the caller has its number while the task goes on. `token` lives in
  // the coroutine frame and is held until `stop` fires.
  reply.send(Result<std::uint32_t, std::string>(*number));
  co_await stop.async_wait();
}

// Reasons 0 and 1 pass unchanged and everything above is folded into 2, so 3 gives 2 and so does
// an unknown 200.
std::uint8_t close_kind(std::uint8_t reason) { return reason >= 2 ? 2 : reason; }

asio::awaitable<void> disconnect_event_cleanup_task(
    std::weak_ptr<SharingHost> host, std::string name,
    base::channel::BroadcastReceiver<DeviceEvent> events,
    std::shared_ptr<client::ClientManager> expected, base::channel::CancellationToken stop) {
  using namespace asio::experimental::awaitable_operators;
  while (true) {
    // On a strand of the hub runtime, where the sharing hooks spawn the task.
    auto next = co_await (events.async_recv() || stop.async_wait());
    // The variant's index tells which wait finished first: 0 is the event, 1 is `stop`.
    if (next.index() == 1) co_return;
    auto& received = std::get<0>(next);
    std::optional<client::DisconnectReason> reason;
    if (!received) {
      if (received.error().code != ChannelErrc::Lagged) co_return;
      // Events were lost, this device's among them perhaps: look at the connection itself.
      if (expected && expected->backend_is_connected()) co_return;
      // A lost event leaves no reason to read, so the clean-up is given a transport error.
      reason = client::DisconnectReason::TransportError;
    } else {
      const DeviceEvent& e = *received;
      // The broadcast carries the events of other devices too; those are skipped and the wait goes
      // on.
      if (e.kind != DeviceEvent::Kind::Disconnected || e.alias != name) continue;
      reason = static_cast<client::DisconnectReason>(e.detail);
      if (*reason == client::DisconnectReason::UserInitiated) co_return;
    }
    OVIX_LOG_INFO(kTarget, "[{}] Disconnect event ({}), cleaning up SDK state", name,
                  client::to_string(*reason));
    if (auto h = host.lock()) {
      // The clean-up blocks: it runs on a thread of its own while this task waits.
      base::channel::CancellationToken done;
      // The thread captures copies, including a strong `h`, so the host outlives the clean-up.
      // `done` serves as its completion signal; the wait on it does not watch `stop`, so a
      // clean-up once begun is waited out.
      std::thread([h, name, expected, r = *reason, done] {
        base::name_this_thread("share-cleanup");
        h->clean_up_disconnected(name, expected, r);
        done.cancel();
      }).detach();
      co_await done.async_wait();
    }
    co_return;
  }
}

asio::awaitable<void> device_event_telemetry_task(
    base::channel::BroadcastReceiver<DeviceEvent> events, CloseReport report,
    base::channel::CancellationToken stop) {
  using namespace asio::experimental::awaitable_operators;
  while (true) {
    // On the hub task's strand (`start_once_on_hub_runtime`).
    auto next = co_await (events.async_recv() || stop.async_wait());
    if (next.index() == 1) co_return;
    auto& received = std::get<0>(next);
    if (!received) {
      if (received.error().code == ChannelErrc::Lagged) {
        OVIX_LOG_WARN(kTarget,
                      "Telemetry: DeviceEvent 广播积压，丢弃 {} 条事件（连接埋点会少计，任务继续）",
                      received.error().missed);
        // The lost events cannot be recovered, but later ones still arrive, so falling behind does
        // not end the reporting.
        continue;
      }
      OVIX_LOG_DEBUG(kTarget, "Telemetry: DeviceEvent 广播已关闭，连接埋点任务退出");
      co_return;
    }
    if (received->kind != DeviceEvent::Kind::Disconnected) continue;
    // An empty `std::function` would throw when called, hence the check. Disconnects of every
    // device are reported here, those the user asked for included.
    if (report) report(received->serial_number, close_kind(received->detail));
  }
}

namespace {

/// The shared part of the two watcher tasks: the session, the watcher, the wait.
asio::awaitable<void> watch(std::string_view session_text, std::string_view start_text,
                            std::string name, std::string serial_number,
                            client::zenoh::BridgeEvent on_down,
                            base::channel::CancellationToken stop, std::string started_line) {
  auto session = co_await client::zenoh::async_get_shared_zenoh_session();
  if (!session) {
    OVIX_LOG_ERROR(kTarget, "{}{}", session_text, session.error().message());
    co_return;
  }
  auto watcher = client::zenoh::spawn_bridge_watcher(*session, serial_number, on_down);
  if (!watcher) {
    OVIX_LOG_ERROR(kTarget, "{}'{}': {}", start_text, name, watcher.error());
    co_return;
  }
  OVIX_LOG_INFO(kTarget, "{}", started_line);
  // The device was reached through its bridge, but the watcher starts after the connect: a
  // bridge that went in between sent this subscriber no sample. One gone now is down.
  const std::string key = client::zenoh::device_key_id(serial_number);
  // The order matters: subscribe first, then look. Looking first would leave a gap in which a
  // bridge could vanish unnoticed. If both the subscriber and this check see the outage, the flag
  // in `on_down` lets only one thread start.
  if (!is_device_alive(key)) {
    OVIX_LOG_WARN(client::zenoh::kWatcherLogTarget, "Bridge down: device {}", key);
    on_down(key);
  }
  co_await stop.async_wait();
  watcher->release();  // no callback starts a thread for a released device
}

}  // namespace

asio::awaitable<void> bridge_watcher_task(std::weak_ptr<SharingHost> host, std::string name,
                                          std::string serial_number, std::uint32_t priority,
                                          std::shared_ptr<client::ClientManager> expected,
                                          std::chrono::milliseconds base_delay,
                                          base::channel::CancellationToken stop,
                                          WatcherTimings timings) {
  // Shared by the callback and by every context copy, so the thread's guard clears the same flag
  // that the callback tested.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const std::string key = client::zenoh::device_key_id(serial_number);
  WatcherContext context{name, name, key, expected, priority, base_delay, flag, host};
  auto on_down = [context, key, timings, stop](const std::string& id) {
    // After `stop` the callback does nothing, even if a sample still arrives.
    if (id != key || stop.is_cancelled()) return;
    // Test and set are one atomic step, so of two simultaneous events one sees false and goes on
    // while the other sees true and returns.
    if (context.in_progress->exchange(true)) {
      OVIX_LOG_DEBUG(kTarget, "Takeover already in progress, skipping duplicate bridge-down event");
      return;
    }
    // The thread may outlive this coroutine, so it takes copies. The takeover blocks for seconds
    // and would otherwise stall whoever delivered the event, including `watch` itself.
    std::thread([context, timings] {
      base::name_this_thread("takeover-watch");
      run_takeover_watcher(context, timings);
    }).detach();
  };
  co_await watch("Failed to get Zenoh session for watcher: ", "Failed to start bridge watcher for ",
                 name, serial_number, on_down, stop,
                 fmt::format("Started bridge watcher for '{}' (sn: {}, priority={})", name,
                             serial_number, priority));
}

asio::awaitable<void> disconnect_only_watcher_task(std::weak_ptr<SharingHost> host,
                                                   std::string name, std::string serial_number,
                                                   std::shared_ptr<client::ClientManager> expected,
                                                   base::channel::CancellationToken stop,
                                                   WatcherTimings timings) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const std::string key = client::zenoh::device_key_id(serial_number);
  // The priority of 1 and the zero delay are fillers: `run_grace_watcher` reads neither.
  WatcherContext context{name, name, key, expected, 1, std::chrono::milliseconds(0), flag, host};
  auto on_down = [context, key, serial_number, timings, stop](const std::string& id) {
    if (id != key || stop.is_cancelled()) return;
    // Once a grace thread has disconnected the device the flag stays set, so this watcher starts
    // no further thread.
    if (context.in_progress->exchange(true)) return;
    OVIX_LOG_WARN(kTarget, "[{}] Bridge down (sn={}), re-checking after grace period", context.name,
                  serial_number);
    std::thread([context, timings] {
      base::name_this_thread("grace-watch");
      run_grace_watcher(context, timings);
    }).detach();
  };
  co_await watch(
      "Failed to get Zenoh session for disconnect watcher: ",
      "Failed to start disconnect-only watcher for ", name, serial_number, on_down, stop,
      fmt::format("Started disconnect-only bridge watcher for '{}' (sn: {})", name, serial_number));
}

}  // namespace ovix::sdk::sharing
