/*
 * Carries client requests, streams and clock synchronisation over a Zenoh session. A blocking
 * request first checks the connected flag, then runs a small coroutine on the backend's runtime
 * and waits for it. Samples travel the other way: the session's callback copies each one into a
 * broadcast channel shared by the subscribers of a path. A background task and explicit calls both
 * work on one shared clock correction. Ending needs an order: the stop is cancelled first, and the
 * runtime is shut down after the time-sync task has ended.
 */
#include "client/zenoh/backend.hpp"

#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "base/crash.hpp"
#include "base/log/log.hpp"
#include "base/thread_name.hpp"
#include "client/blocking_work.hpp"
#include "client/zenoh/keys.hpp"
#include "client/zenoh/session_config.hpp"
#include "client/zenoh/session_open.hpp"

namespace ovix::client::zenoh {
namespace {

constexpr auto kDefaultQueryTimeout = std::chrono::seconds(10);
/// How long a release or a close waits for the stopped time-sync task to end.
constexpr auto kTaskEndLimit = std::chrono::seconds(1);
constexpr std::int64_t kClockJumpLimitUs = 50'000;

std::string to_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::vector<std::uint8_t> to_bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The caller must make sure that eight bytes are present from `at`. Bytes are taken from the
// highest down, so 10 27 00 00 00 00 00 00 gives 0x2710 = 10000; each goes through uint8_t first
// because a negative char would otherwise spread its sign over the upper bits.
std::int64_t read_i64_le(const std::string& s, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | static_cast<std::uint8_t>(s[at + static_cast<std::size_t>(i)]);
  return static_cast<std::int64_t>(v);
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    // Overflow with a negative `b` means the true result lies above the range, otherwise below it:
    // max - (-1) gives max, min - 1 gives min.
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

/// A proxy copy with one attempt of the session's default query time-out.
ZenohProxy single_attempt(const ZenohProxy& proxy) {
  ZenohProxy p = proxy;
  p.backoff = false;
  // A second attempt would add the wait of the first to the measured round trip and move the
  // midpoint that the clock offset is computed from.
  p.retries = 0;
  p.base_timeout_ms = std::chrono::milliseconds(kDefaultQueryTimeout).count();
  p.max_timeout_ms = p.base_timeout_ms;
  return p;
}

ClientError as_protocol(const ZenohProxyError& e) { return ClientError::protocol(e.to_string()); }

/// `op` as a task (it owns `op`).
template <class F>
auto as_task(F op) -> asio::awaitable<decltype(op())> {
  co_return op();
}

}  // namespace

std::pair<std::uint64_t, std::uint8_t> wall_clock_micros() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives zeros. Otherwise 1,234,567,890 ns gives 1,234,567 us and 8, the
  // tenths of a microsecond left over; the last two digits are cut, not rounded.
  if (ns < 0) return {0, 0};
  return {static_cast<std::uint64_t>(ns / 1000), static_cast<std::uint8_t>((ns % 1000) / 100)};
}

// Two queries go to the same key: the probe fetches two device times, the second one sends the new
// correction. `correction` is held by reference across both waits, so its owner must keep it alive
// until the coroutine has ended.
asio::awaitable<Result<TimeSyncResult, ClientError>> async_zenoh_time_sync(
    ZenohProxy proxy, std::atomic<std::int64_t>& correction) {
  const ZenohProxy once = single_attempt(proxy);
  const std::string key = time_sync_key(proxy.device_key);
  const auto t1 = static_cast<std::int64_t>(unix_time_us());
  const auto started = std::chrono::steady_clock::now();
  auto probe = co_await once.async_query_with_retry(key, std::string("probe"), "time probe");
  if (!probe) co_return fail(as_protocol(probe.error()));
  if (probe->size() < 16) {
    co_return fail(as_protocol(
        {ZenohProxyError::Kind::Query,
         fmt::format("time probe: short reply ({} bytes, expected 16)", probe->size())}));
  }
  const std::int64_t t2 = read_i64_le(*probe, 0);
  const std::int64_t t3 = read_i64_le(*probe, 8);
  const auto t4 = static_cast<std::int64_t>(unix_time_us());
  const std::int64_t rtt = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now() - started)
                               .count();
  const std::int64_t wall = t4 - t1;
  // If the wall clock is set forward by 2 s during a 3 ms query, `wall` is 2,003,000 and `rtt`
  // 3,000, so the exchange ends here with no correction sent or stored.
  if (std::llabs(rtt - wall) > kClockJumpLimitUs)
    co_return fail(ClientError::clock_jump(wall, rtt));
  // Sums in 128 bits: four clock readings cannot overflow the intermediate.
  const __int128 sum = (static_cast<__int128>(t2) + t3) - (static_cast<__int128>(t1) + t4);
  // With t1 = 1000, t2 = 5200, t3 = 5210 and t4 = 1400 the sum is 10410 - 2400 = 8010, so the
  // device is 4005 us ahead. Halving the sum of both differences cancels the travel time as far as
  // it is equal in the two directions.
  const auto offset = static_cast<std::int64_t>(sum / 2);
  // The offset is treated as the error that remains with the present correction, so it is taken
  // off that value: 0 becomes -4005 in the example above.
  const std::int64_t updated = saturating_sub(correction.load(), offset);
  std::string apply(8, '\0');
  for (int i = 0; i < 8; ++i) {
    apply[static_cast<std::size_t>(i)] =
        static_cast<char>((static_cast<std::uint64_t>(updated) >> (8 * i)) & 0xFF);
  }
  auto applied = co_await once.async_query_with_retry(key, apply, "time apply");
  if (!applied) co_return fail(as_protocol(applied.error()));
  if (*applied != "ok") {
    co_return fail(as_protocol(
        {ZenohProxyError::Kind::Query, fmt::format("time apply rejected: {}", *applied)}));
  }
  // Stored after the device has confirmed, so a failed or refused exchange leaves the old value as
  // the base of the next one.
  correction.store(updated);
  co_return TimeSyncResult{updated, rtt, static_cast<std::uint64_t>(t4)};
}

Result<TimeSyncResult, ClientError> zenoh_time_sync(const ZenohProxy& proxy,
                                                    std::atomic<std::int64_t>& correction) {
  return run_to_completion(async_zenoh_time_sync(proxy, correction));
}

// One entry per path, shared by its receivers. The map owns it and the session's callback holds a
// weak reference, so dropping the entry also drops the session subscriber.
struct ZenohBackend::Subscription {
  std::optional<StreamSender> sender_slot;
  StreamSender& sender_ref() { return *sender_slot; }
  ::ovix::zenoh::Declared subscriber;
  std::atomic<bool> first{true};
  StreamBuffers buffers;  // the samples' copies, filled on the session's thread
};

ZenohBackend::ZenohBackend(ZenohProxy proxy, std::shared_ptr<Runtime> runtime)
    : proxy_(std::move(proxy)),
      runtime_(std::move(runtime)),
      correction_(std::make_shared<std::atomic<std::int64_t>>(0)) {}

std::shared_ptr<ZenohBackend> ZenohBackend::create(ZenohProxy proxy,
                                                   std::shared_ptr<Runtime> runtime,
                                                   bool run_time_sync,
                                                   std::chrono::milliseconds time_sync_interval) {
  // The backend has to be owned by a shared_ptr: subscribe calls weak_from_this, and its callback
  // could otherwise not find the way back to remove an entry.
  std::shared_ptr<ZenohBackend> backend(new ZenohBackend(std::move(proxy), std::move(runtime)));
  if (run_time_sync) {
    // Each exchange is awaited on the runtime and raced against the stop, which cancels the
    // query in flight: once the task has ended, nothing of it is left for the session to
    // complete, so the runtime can go.
    auto body = [](ZenohProxy p, std::shared_ptr<std::atomic<std::int64_t>> cell,
                   base::channel::CancellationToken stop,
                   std::chrono::milliseconds interval) -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      // Every race of the task on its own strand (`spawn_joinable`).
      auto stopped = stop.async_wait();
      auto exchange = async_zenoh_time_sync(p, *cell);
      // The stop is the left operand, so index 0 means it won and index 1 holds the result of the
      // exchange. The operator cancels the loser.
      auto first = co_await (std::move(stopped) || std::move(exchange));
      if (first.index() == 0) co_return;
      auto& r = std::get<1>(first);
      // A failure of the first exchange ends the task for good, while one inside the loop is
      // logged and tried again after the next interval.
      if (!r) {
        OVIX_LOG_DEBUG(kBackendLogTarget, "zenoh time-sync unavailable, auto-sync disabled: {}",
                       r.error().message());
        co_return;
      }
      OVIX_LOG_DEBUG(kBackendLogTarget, "zenoh time-sync (initial): offset={}us rtt={}us",
                     r->offset, r->rtt);
      asio::steady_timer pause(co_await asio::this_coro::executor);
      while (!stop.is_cancelled()) {
        pause.expires_after(interval);
        auto woken = stop.async_wait();
        auto slept = pause.async_wait(asio::use_awaitable);
        auto waited = co_await (std::move(woken) || std::move(slept));
        if (waited.index() == 0) co_return;
        auto again = stop.async_wait();
        auto next_exchange = async_zenoh_time_sync(p, *cell);
        auto next = co_await (std::move(again) || std::move(next_exchange));
        if (next.index() == 0) co_return;
        auto& n = std::get<1>(next);
        if (n) {
          OVIX_LOG_DEBUG(kBackendLogTarget, "zenoh auto time-sync: offset={}us rtt={}us", n->offset,
                         n->rtt);
        } else {
          OVIX_LOG_WARN(
              kBackendLogTarget, "zenoh auto time-sync failed (retry in {}s): {}",
              std::chrono::duration_cast<std::chrono::seconds>(kAutoTimeSyncInterval).count(),
              n.error().message());
        }
      }
    };
    // The task gets copies of the proxy, the cell pointer and the stop token, and no pointer to
    // the backend, so it does not keep the backend from being destroyed.
    backend->time_sync_task_ = spawn_joinable(
        backend->runtime_->executor(),
        body(backend->proxy_, backend->correction_, backend->stop_, time_sync_interval),
        "zenoh-time-sync");
  }
  return backend;
}

ZenohBackend::~ZenohBackend() {
  stop_.cancel();
  {
    // The entries go before the runtime. A sample that arrives later finds its weak reference
    // expired and returns without posting any work.
    std::unique_lock lock(subscriptions_lock_);
    subscriptions_.clear();
  }
  if (!runtime_) return;
  // The runtime goes only after the time-sync task has ended: an exchange still in flight
  // would otherwise complete into a context that is gone. The stop cancels that exchange, so
  // the end normally comes within a turn of the runtime.
  if (Runtime::current() == nullptr && time_sync_task_.wait_for(kTaskEndLimit)) {
    runtime_->shutdown();
    return;
  }
  // On a worker (never wait there), or a runtime too busy to end the task in time: a helper
  // waits for the end and then shuts the runtime down.
  std::thread([rt = std::move(runtime_), task = time_sync_task_] {
    base::name_this_thread("zenoh-release");
    while (!task.wait_for(kTaskEndLimit)) {
    }
    rt->shutdown();
  }).detach();
}

template <class T>
T ZenohBackend::run(asio::awaitable<T> op) const {
  // A request after shutdown breaks the order of calls and is not reported as a connection error:
  // it crashes. The public methods check is_connected first, so after close they return
  // `disconnected` and do not get here.
  if (!runtime_ || runtime_->is_shut_down()) {
    base::crash("Zenoh runtime accessed after shutdown");
  }
  try {
    return block_on(*runtime_, std::move(op));
  } catch (const RuntimeStopped&) {
    base::crash("ZenohBackend runtime dropped unexpectedly");
  }
}

namespace {

// The requests as tasks of the backend's runtime; each owns its copy of the proxy.

asio::awaitable<Result<std::vector<std::uint8_t>, ClientError>> get_task(ZenohProxy p,
                                                                         std::string key) {
  auto r = co_await p.async_query_with_retry(std::move(key), std::nullopt, "GET");
  if (!r) co_return fail(as_protocol(r.error()));
  co_return to_bytes(*r);
}

asio::awaitable<Result<void, ClientError>> set_task(ZenohProxy p, std::string path,
                                                    std::string payload) {
  auto r = co_await p.async_set(std::move(path), std::move(payload));
  if (!r) co_return fail(as_protocol(r.error()));
  co_return Result<void, ClientError>{};
}

asio::awaitable<Result<std::vector<std::uint8_t>, ClientError>> call_task(ZenohProxy p,
                                                                          std::string path,
                                                                          std::string payload) {
  auto r = co_await p.async_set(std::move(path), std::move(payload));
  if (!r) {
    // Silence from the device becomes a time-out for a call, whereas get and set report it as a
    // protocol error like the others.
    if (r.error().kind == ZenohProxyError::Kind::NoReply)
      co_return fail(ClientError::operation_timeout());
    co_return fail(as_protocol(r.error()));
  }
  co_return to_bytes(*r);
}

asio::awaitable<Result<TimeSyncResult, ClientError>> time_sync_task(
    ZenohProxy p, std::shared_ptr<std::atomic<std::int64_t>> cell) {
  co_return co_await async_zenoh_time_sync(p, *cell);
}

}  // namespace

Result<std::vector<std::uint8_t>, ClientError> ZenohBackend::get(std::string_view path) const {
  if (!is_connected()) return fail(ClientError::disconnected());
  return run(get_task(proxy_, resource_key(proxy_.device_key, path)));
}

Result<void, ClientError> ZenohBackend::set(std::string_view path,
                                            std::span<const std::uint8_t> value) const {
  if (!is_connected()) return fail(ClientError::disconnected());
  return run(set_task(proxy_, std::string(path), to_text(value)));
}

Result<std::vector<std::uint8_t>, ClientError> ZenohBackend::call(
    std::string_view path, std::span<const std::uint8_t> payload) const {
  if (!is_connected()) return fail(ClientError::disconnected());
  return run(call_task(proxy_, std::string(path), to_text(payload)));
}

Result<TimeSyncResult, ClientError> ZenohBackend::time_sync() const {
  if (!is_connected()) return fail(ClientError::disconnected());
  return run(time_sync_task(proxy_, correction_));
}

Result<std::pair<std::uint16_t, StreamReceiver>, ClientError> ZenohBackend::subscribe(
    std::string_view path_in) {
  using R = Result<std::pair<std::uint16_t, StreamReceiver>, ClientError>;
  if (!is_connected()) return fail(ClientError::disconnected());
  const std::string path(path_in);
  // Each join takes the next id and a new receiver even when the channel is shared, so two
  // subscribers to one path do not share an id.
  const auto join = [this](Subscription& s) -> R {
    return std::pair{next_stream_id_.fetch_add(1), s.sender_slot->subscribe()};
  };
  {
    // A shared lock is enough to join, as the map is not changed. It is released before the
    // declaration below, so two callers can both find nothing and both declare; the second lookup
    // settles that.
    std::shared_lock lock(subscriptions_lock_);
    if (auto it = subscriptions_.find(path); it != subscriptions_.end()) return join(*it->second);
  }
  const std::string key = resource_key(proxy_.device_key, path);
  OVIX_LOG_DEBUG(kBackendLogTarget, "ZenohBackend: subscribing to '{}' (zenoh key: {})", path, key);
  // `keeper` holds the channel open until the caller's receiver exists: a sample that finds
  // no receiver removes the entry.
  auto [sender, keeper] = base::channel::make_broadcast<StreamBytes>(kSubscriptionCapacity);
  auto entry = std::make_shared<Subscription>();
  entry->sender_slot.emplace(std::move(sender));
  std::weak_ptr<ZenohBackend> self = weak_from_this();
  // The entry will own the subscriber, whose callback refers back to the entry; a strong reference
  // there would form a cycle and keep both alive.
  std::weak_ptr<Subscription> weak_entry = entry;
  auto declared = run(as_task([session = proxy_.session, key, self, weak_entry, path]() {
    return session->declare_subscriber(key, [self, weak_entry,
                                             path](const ::ovix::zenoh::Sample& s) {
      auto e = weak_entry.lock();
      if (!e) return;
      if (e->first.exchange(false)) {
        OVIX_LOG_DEBUG(kBackendLogTarget, "ZenohBackend: first sample received for '{}' ({} bytes)",
                       path, s.payload.size());
      }
      auto bytes = e->buffers.copy(
          std::span(reinterpret_cast<const std::uint8_t*>(s.payload.data()), s.payload.size()));
      if (!e->sender_ref().send(std::move(bytes))) {
        // No receiver is left: the entry goes, and with it the session subscriber. Not
        // here: this runs on the session's thread, which the undeclaration needs.
        if (auto b = self.lock()) {
          if (b->runtime_ && !b->runtime_->is_shut_down()) {
            // `raw` serves as an identity for the comparison in remove_subscription and is not
            // dereferenced; the weak pointer covers a backend that is gone by the time the posted
            // function runs.
            asio::post(b->runtime_->executor(), [self, path, raw = e.get()] {
              if (auto b2 = self.lock()) b2->remove_subscription(path, raw);
            });
          }
        }
      }
    });
  }));
  if (!declared) {
    return fail(as_protocol({ZenohProxyError::Kind::Subscribe, declared.error()}));
  }
  entry->subscriber = std::move(*declared);
  // `lock` is declared after `entry`, so on the losing path it is released first and the
  // undeclaration runs without the map locked.
  std::unique_lock lock(subscriptions_lock_);
  if (auto it = subscriptions_.find(path); it != subscriptions_.end()) {
    // Another caller won the race: ours goes (its subscriber is undeclared with it).
    return join(*it->second);
  }
  // The receiver is made before the entry is moved into the map and while the lock is held, so the
  // entry has a receiver from the moment others can find it.
  R out = join(*entry);
  subscriptions_.emplace(path, std::move(entry));
  return out;
}

void ZenohBackend::remove_subscription(const std::string& path, const Subscription* which) {
  std::shared_ptr<Subscription> gone;
  std::unique_lock lock(subscriptions_lock_);
  auto it = subscriptions_.find(path);
  // The path may meanwhile belong to a newer entry with live receivers; the pointer comparison
  // leaves that one in place.
  if (it == subscriptions_.end() || it->second.get() != which) return;
  // Moved into `gone` so that this reference to the entry, and with it the subscriber, is let go
  // after the unlock at the end.
  gone = std::move(it->second);
  subscriptions_.erase(it);
  lock.unlock();
}

std::size_t ZenohBackend::subscription_count() const {
  std::shared_lock lock(subscriptions_lock_);
  return subscriptions_.size();
}

void ZenohBackend::close() {
  if (!connected_.exchange(false)) return;
  stop_.cancel();
  // Aborted: once close returns, no exchange of the task reaches the device any more.
  if (!time_sync_task_.wait_for(kTaskEndLimit)) {
    OVIX_LOG_DEBUG(kBackendLogTarget, "zenoh time-sync task still running after close");
  }
  auto shared = shared_zenoh_session_if_open();
  const bool on_shared = shared && proxy_.session && shared->id() == proxy_.session->id();
  // Kept streams go on being fed by the process's session, which outlives this close; they
  // end with their last receiver or with the backend. An own session ends them here anyway.
  if (!(keep_streams_.exchange(false) && on_shared)) {
    // The entries are swapped out under the lock and let go after it, since dropping one
    // undeclares its subscriber, which needs the session's thread.
    std::map<std::string, std::shared_ptr<Subscription>> gone;
    {
      std::unique_lock lock(subscriptions_lock_);
      gone.swap(subscriptions_);
    }
    gone.clear();
  } else {
    OVIX_LOG_DEBUG(kBackendLogTarget, "zenoh close keeps {} stream(s) fed for the next link",
                   subscription_count());
  }
  if (on_shared) return;
  if (!proxy_.session) return;
  // Our own session: its close leaves the group at once; the lease bounds nothing here.
  const auto limit = std::chrono::milliseconds(zenoh_lease_ms.load());
  const auto started = std::chrono::steady_clock::now();
  proxy_.session->close();
  if (std::chrono::steady_clock::now() - started > limit) {
    OVIX_LOG_DEBUG(kBackendLogTarget, "zenoh owned session close timed out after {}ms (lease)",
                   limit.count());
  }
}

// Each operation except the capability table captures the backend by shared_ptr, so the returned
// object keeps it alive until the last copy of these functions is gone.
std::shared_ptr<NativeBackend> as_native_backend(std::shared_ptr<ZenohBackend> backend,
                                                 CapabilityTable table, bool bridged) {
  auto ops = std::make_shared<NativeBackend>();
  ops->get = [backend](std::string_view path) { return backend->get(path); };
  ops->set = [backend](std::string_view path, std::span<const std::uint8_t> payload) {
    return backend->set(path, payload);
  };
  ops->subscribe = [backend](std::string_view path) -> Result<StreamReceiver, ClientError> {
    auto r = backend->subscribe(path);
    if (!r) return fail(r.error());
    return std::move(r->second);
  };
  ops->close = [backend]() -> Result<void, ClientError> {
    backend->close();
    return {};
  };
  ops->keep_streams_through_close = [backend] { backend->keep_streams_through_close(); };
  ops->is_open = [backend] { return backend->is_connected(); };
  ops->shared_handle = [backend]() -> std::shared_ptr<void> { return backend; };
  ops->capability_table = [table = std::move(table)] { return table; };
  ops->call = [backend](std::string_view path, std::span<const std::uint8_t> payload) {
    return backend->call(path, payload);
  };
  ops->publish = [backend, bridged](std::string_view path, std::span<const std::uint8_t> payload) {
    return RawZenohPublisher(backend, std::string(path), bridged).publish(payload);
  };
  ops->time_sync = [backend] { return backend->time_sync(); };
  ops->runtime = [backend] { return backend->runtime_handle(); };
  return ops;
}

RawZenohPublisher::RawZenohPublisher(std::shared_ptr<ZenohBackend> backend, std::string path,
                                     bool bridged)
    : backend_(std::move(backend)), path_(std::move(path)), bridged_(bridged) {}

Result<void, ClientError> RawZenohPublisher::publish(std::span<const std::uint8_t> payload) const {
  if (!backend_->is_connected()) return fail(ClientError::disconnected());
  if (bridged_) {
    // A bridge forwards the device's streams out and never puts into the device: a put would
    // reach nothing while reporting success.
    return fail(as_protocol({ZenohProxyError::Kind::Put, std::string(kReplyDirectOnly)}));
  }
  const std::string key = resource_key(backend_->proxy().device_key, path_);
  auto session = backend_->proxy().session;
  // The coroutine reads its captures from the closure, a temporary that lives to the end of this
  // full expression. That is enough because block_on waits inside it; starting the coroutine
  // without waiting would leave it with dangling captures.
  auto put = block_on(
      *backend_->runtime_handle(),
      [session, key, data = to_text(payload)]() -> asio::awaitable<Result<void, std::string>> {
        co_return session->put(key, data);
      }());
  if (!put) return fail(as_protocol({ZenohProxyError::Kind::Put, put.error()}));
  return {};
}

}  // namespace ovix::client::zenoh
