#include "client/zenoh/bridge.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <variant>
#include <vector>

#include "base/channel/oneshot.hpp"
#include "base/channel/watch.hpp"
#include "base/log/log.hpp"
#include "client/blocking_work.hpp"
#include "client/log_targets.hpp"
#include "client/manager/client_manager.hpp"
#include "client/zenoh/bridge_pages.hpp"
#include "client/zenoh/capability_records.hpp"
#include "client/zenoh/keys.hpp"
#include "client/zenoh/session_open.hpp"

namespace ovix::client::zenoh {
namespace {

using ::ovix::zenoh::Declared;
using ::ovix::zenoh::IncomingQuery;
using ::ovix::zenoh::Publisher;
using Clock = std::chrono::steady_clock;

constexpr auto kInitialRetry = std::chrono::milliseconds(100);
constexpr auto kMaxRetry = std::chrono::seconds(5);
// How often an idle subscriptions task looks at the device's connection.
constexpr auto kConnectionCheck = std::chrono::milliseconds(200);
// How often a start waiting for the permit looks at it again.
constexpr auto kPermitPoll = std::chrono::milliseconds(5);
// Publishers declared between two yields of the declaration loop.
constexpr std::size_t kDeclarationsPerYield = 16;
// How long the teardown waits for its last records to reach the peers.
constexpr auto kTeardownFlushLimit = std::chrono::milliseconds(1000);

/// A wake-up for one waiting task, set from any thread; a wake that comes while the task is
/// not waiting is kept for its next wait.
class Wakeup {
 public:
  void notify() { sender_.send(true); }
  /// Completes once `notify` was called since the last wait completed.
  asio::awaitable<void> wait() { (void)co_await receiver_.async_changed(asio::use_awaitable); }

 private:
  base::channel::WatchSender<bool> sender_ = base::channel::make_watch(false).first;
  base::channel::WatchReceiver<bool> receiver_ = sender_.subscribe();
};

asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

bool retryable(const ClientError& e) {
  using K = ClientError::Kind;
  switch (e.kind()) {
    case K::Transport:
    case K::ConnectionTimeout:
    case K::OperationTimeout:
    case K::Disconnected:
    case K::NoData:
    case K::ClockJump:
    case K::Lagged:
      return true;
    case K::Session: {
      const SessionError* s = e.session_error();
      return s != nullptr && (s->kind() == SessionError::Kind::NotEstablished ||
                              s->kind() == SessionError::Kind::AlreadyExists);
    }
    default:
      return false;
  }
}

std::string trim_leading(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return std::string(s);
}

}  // namespace

void BridgeStartPermit::Held::release() {
  BridgeStartPermit* permit = std::exchange(permit_, nullptr);
  if (permit == nullptr) return;
  {
    std::lock_guard lock(permit->mu_);
    permit->held_ = false;
  }
  permit->freed_.notify_one();
}

std::optional<BridgeStartPermit::Held> BridgeStartPermit::acquire(
    const base::channel::CancellationToken& cancel) {
  // The token has no wake-up of its own here, so the wait looks at it every 20 ms.
  std::unique_lock lock(mu_);
  while (held_) {
    if (cancel.is_cancelled()) return std::nullopt;
    freed_.wait_for(lock, std::chrono::milliseconds(20));
  }
  if (cancel.is_cancelled()) return std::nullopt;
  held_ = true;
  return Held(this);
}

std::optional<BridgeStartPermit::Held> BridgeStartPermit::try_acquire() {
  std::lock_guard lock(mu_);
  if (held_) return std::nullopt;
  held_ = true;
  return Held(this);
}

asio::awaitable<std::optional<BridgeStartPermit::Held>> BridgeStartPermit::async_acquire(
    base::channel::CancellationToken cancel) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (cancel.is_cancelled()) co_return std::nullopt;
    if (auto held = try_acquire()) co_return held;
    timer.expires_after(kPermitPoll);
    (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

BridgeStartPermit& BridgeStartPermit::process() {
  static BridgeStartPermit* permit =
      new BridgeStartPermit();  // never destroyed: starts may run at exit
  return *permit;
}

Result<std::shared_ptr<Runtime>, std::string> bridge_runtime() {
  // Never destroyed, as the process's other runtimes: a bridge's last task that ends while the
  // process exits would otherwise let go of the runtime on one of its own workers, which then
  // could only leave its workers to a detached thread that the exit does not wait for.
  static const auto* built = new Result<std::shared_ptr<Runtime>, std::string>(
      []() -> Result<std::shared_ptr<Runtime>, std::string> {
        try {
          return Runtime::create("ovix-bridge", 2);
        } catch (const std::exception& e) {
          return fail(fmt::format("Bridge runtime: {}", e.what()));
        }
      }());
  return *built;
}

std::string blocking_bridge_snapshot(const ClientManager& connection) {
  ZenohCapabilityResponse response;
  for (const ResourceEntry& entry : connection.list_resource_infos()) {
    response.resources.push_back(capability_entry_from_resource(entry));
  }
  {
    auto [lock, table] = connection.read_capability_state();
    for (const NodeDescription& node : table->nodes) response.nodes.push_back({node.name});
  }
  response.device_id = connection.device_type_code();
  response.firmware_version = connection.firmware_version();
  response.serial_number = connection.serial_number();
  return write_capability_response(response);
}

/// A subscribable resource of the bridge.
struct SubscribableResource {
  std::string path;
  Publisher publisher;
  bool matching = false;
  std::shared_ptr<std::atomic<bool>> changed = std::make_shared<std::atomic<bool>>(false);
  /// The running forward task.
  struct Forward {
    base::channel::CancellationToken abort;
    base::channel::CancellationToken done;  ///< cancelled once the task has ended
    std::atomic<bool> finished{false};
  };
  std::shared_ptr<Forward> forward;
  bool failed = false;
  std::chrono::milliseconds retry = kInitialRetry;
  std::optional<Clock::time_point> next_attempt;
};

struct DeviceBridge::State : std::enable_shared_from_this<State> {
  SessionHandle session;
  std::shared_ptr<ClientManager> connection;
  std::shared_ptr<Runtime> runtime;
  std::string key_id;
  std::string prefix;
  std::map<std::string, ResourceEntry, std::less<>> resources;
  CapabilityReplies pages;

  // The query service's sources, under `mu`.
  struct Queued {
    std::shared_ptr<IncomingQuery> query;
    Clock::time_point arrived;
  };
  std::mutex mu;
  std::deque<Queued> resource_queue;
  std::deque<Queued> capability_queue;
  std::deque<std::shared_ptr<IncomingQuery>> rejection_queue;
  bool queues_closed = false;
  std::size_t running_gets = 0;
  std::size_t finished_gets = 0;
  Wakeup service_wake;

  std::atomic<bool> shutdown{false};
  std::atomic<bool> ended{false};
  base::channel::CancellationToken service_done;
  base::channel::CancellationToken main_done;

  // The subscriptions task's wake-up.
  std::mutex sub_mu;
  Wakeup sub_wake;

  Declared resource_queryable;
  Declared capability_queryable;
  Declared alive_token;
  std::vector<SubscribableResource> subscribable;

  void set_shutdown() {
    shutdown.store(true);
    service_wake.notify();
    notify_subscriptions();
  }
  void notify_subscriptions() { sub_wake.notify(); }

  /// A task of this bridge, on a strand of its own of the bridge runtime; the state lives
  /// until the task has ended.
  void spawn(asio::awaitable<void> task) {
    asio::co_spawn(asio::make_strand(runtime->executor()),
                   holding(shared_from_this(), std::move(task)), asio::detached);
  }
  static asio::awaitable<void> holding(std::shared_ptr<State> self, asio::awaitable<void> task) {
    co_await std::move(task);
    self.reset();
  }

  void admit(std::deque<Queued>& queue, std::shared_ptr<IncomingQuery> q);
  asio::awaitable<void> run_service();
  void handle_query(std::shared_ptr<IncomingQuery> q, Clock::time_point arrived);
  void start_get(std::shared_ptr<IncomingQuery> q, std::string path);
  asio::awaitable<void> run_subscriptions(
      base::channel::OneshotSender<Result<void, std::string>> ready);
};

namespace {

using BridgeState = DeviceBridge::State;

/// One device GET of a remote requester; the request itself runs on a thread of its own.
asio::awaitable<void> bridge_get_task(std::shared_ptr<BridgeState> self,
                                      std::shared_ptr<IncomingQuery> q, std::string path) {
  std::shared_ptr<ClientManager> connection = self->connection;
  std::function<Result<std::vector<std::uint8_t>, ClientError>()> request = [connection, path] {
    return connection->get_resource_raw(path);
  };
  auto value = co_await run_blocking(std::move(request));
  connection.reset();
  if (self->shutdown.load()) {
    q->reply_error(kReplyDisconnected);
  } else if (!value) {
    q->reply_error(kReplyDeviceError);
  } else {
    q->reply(q->key(),
             std::string_view(reinterpret_cast<const char*>(value->data()), value->size()));
  }
  q.reset();  // the final mark goes now
  {
    std::lock_guard lock(self->mu);
    --self->running_gets;
    ++self->finished_gets;
  }
  self->service_wake.notify();
}

/// What the pending subscription attempt hands back, once it has ended.
struct AttemptOutcome {
  std::mutex mu;
  std::optional<Result<RawStream, ClientError>> outcome;  // under `mu`
};

asio::awaitable<void> bridge_open_stream_task(std::shared_ptr<BridgeState> self,
                                              std::shared_ptr<AttemptOutcome> slot,
                                              std::string path) {
  std::shared_ptr<ClientManager> connection = self->connection;
  std::function<Result<RawStream, ClientError>()> open = [connection, path] {
    return connection->subscribe_resource_raw(path);
  };
  auto stream = co_await run_blocking(std::move(open));
  connection.reset();
  {
    std::lock_guard lock(slot->mu);
    slot->outcome.emplace(std::move(stream));
  }
  self->notify_subscriptions();
}

/// Copies one device stream to its publisher until aborted, the stream ends or a publish fails.
asio::awaitable<void> bridge_forward_task(std::shared_ptr<BridgeState> self,
                                          std::shared_ptr<SubscribableResource::Forward> fwd,
                                          RawStream stream, const Publisher* publisher,
                                          std::shared_ptr<std::atomic<bool>> changed) {
  using namespace asio::experimental::awaitable_operators;
  while (!fwd->abort.is_cancelled()) {
    auto next = stream.receiver().try_recv();
    if (!next && next.error().code == base::channel::ChannelErrc::Empty) {
      // On the forward's own strand (`State::spawn`).
      auto woken =
          co_await (stream.receiver().async_recv(asio::use_awaitable) || fwd->abort.async_wait());
      if (woken.index() == 1) break;
      next = std::move(std::get<0>(woken));
    }
    if (!next) {
      if (next.error().code == base::channel::ChannelErrc::Lagged) {
        OVIX_LOG_WARN(log_targets::kStream, "Stream receiver lagged by {} messages",
                      next.error().missed);
        continue;
      }
      break;  // the device stream ended
    }
    const auto& bytes = **next;
    auto put =
        publisher->put(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!put) {
      OVIX_LOG_WARN(kBridgeSubscriptionsLogTarget, "Bridge publish {} failed: {}", publisher->key(),
                    put.error());
      break;
    }
    co_await yield_once();
  }
  { RawStream closing = std::move(stream); }
  changed->store(true);
  fwd->finished.store(true);
  fwd->done.cancel();
  self->notify_subscriptions();
}

asio::awaitable<void> stop_forward(SubscribableResource& r) {
  if (!r.forward) co_return;
  std::shared_ptr<SubscribableResource::Forward> fwd = std::move(r.forward);
  fwd->abort.cancel();
  co_await fwd->done.async_wait();
}

/// The subscriptions task's steps and what they share: a pass over the subscribable resources,
/// the wait for the next change, the outcome of the pending subscription attempt (at most one
/// for the whole bridge) and the teardown of the forwards.
class SubscriptionsLoop {
 public:
  explicit SubscriptionsLoop(BridgeState& state) : s_(state) {}

  /// Follows each resource whose matching status changed, whose forward ended or whose retry
  /// is due: stops the forward of one nobody matches any more, and starts an attempt for one
  /// matched without a forward while no other attempt is pending.
  asio::awaitable<void> review(Clock::time_point now) {
    for (std::size_t i = 0; i < s_.subscribable.size(); ++i) {
      if (i % kDeclarationsPerYield == 0) co_await yield_once();
      SubscribableResource& r = s_.subscribable[i];
      const bool changed = r.changed->exchange(false);
      const bool forward_done = r.forward && r.forward->finished.load();
      const bool due = r.next_attempt && *r.next_attempt <= now;
      if (!changed && !forward_done && !due) continue;
      const bool matching = r.publisher.matching();
      if (matching != r.matching) {
        r.failed = false;
        r.retry = kInitialRetry;
        r.matching = matching;
        OVIX_LOG_DEBUG(kBridgeSubscriptionsLogTarget, "Bridge matching {}: {}", r.path, matching);
      }
      if (!matching) {
        r.next_attempt.reset();
        co_await stop_forward(r);
        continue;
      }
      if (forward_done) {
        co_await stop_forward(r);
        r.next_attempt = now + r.retry;
        r.retry = std::min<std::chrono::milliseconds>(r.retry * 2, kMaxRetry);
      }
      const bool pending_here = pending_ && pending_->index == i;
      if (!r.failed && !r.forward && !pending_here) {
        if (r.next_attempt && *r.next_attempt > now) continue;
        if (pending_) {
          r.next_attempt = now;
          continue;
        }
        r.next_attempt.reset();
        pending_.emplace(Pending{i, std::make_shared<AttemptOutcome>()});
        s_.spawn(bridge_open_stream_task(s_.shared_from_this(), pending_->slot, r.path));
        OVIX_LOG_DEBUG(kBridgeSubscriptionsLogTarget, "Bridge establishing subscription {}",
                       r.path);
      }
    }
  }

  /// Waits for a wake-up of the task, the earliest retry or the next look at the device's
  /// connection, unless the pending attempt has ended or the bridge stops.
  asio::awaitable<void> wait(asio::steady_timer& timer) {
    using namespace asio::experimental::awaitable_operators;
    if (attempt_ended() || s_.shutdown.load()) co_return;
    std::optional<Clock::time_point> earliest;
    for (const auto& r : s_.subscribable) {
      if (r.next_attempt && (!earliest || *r.next_attempt < *earliest)) earliest = r.next_attempt;
    }
    // The device's connection has no event of its own here: it is looked at every 200 ms.
    auto until = Clock::now() + kConnectionCheck;
    if (!pending_ && earliest && *earliest < until) until = *earliest;
    timer.expires_at(until);
    // On the subscriptions task's own strand (`State::spawn`).
    (void)co_await (s_.sub_wake.wait() ||
                    timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  }

  /// Takes the outcome of the pending attempt, when it has ended: a stream opened for a
  /// resource still matched starts its forward (otherwise it closes here); a failure is retried
  /// later when it may pass, else the resource is given up.
  void settle() {
    std::optional<Result<RawStream, ClientError>> outcome = taken_outcome();
    if (!outcome) return;
    SubscribableResource& r = s_.subscribable[pending_->index];
    pending_.reset();
    r.matching = r.publisher.matching();
    if (*outcome) {
      if (r.matching && !s_.shutdown.load()) {
        OVIX_LOG_DEBUG(kBridgeSubscriptionsLogTarget, "Bridge forwarding {}", r.path);
        r.retry = kInitialRetry;
        start_forward(r, std::move(**outcome));
      }
      return;
    }
    const ClientError& error = outcome->error();
    if (r.matching && retryable(error)) {
      OVIX_LOG_DEBUG(kBridgeSubscriptionsLogTarget, "Bridge SUB {} will retry: {}", r.path,
                     error.message());
      r.next_attempt = Clock::now() + r.retry;
      r.retry = std::min<std::chrono::milliseconds>(r.retry * 2, kMaxRetry);
    } else {
      OVIX_LOG_WARN(kBridgeSubscriptionsLogTarget, "Bridge SUB {} failed: {}", r.path,
                    error.message());
      r.failed = true;
    }
  }

  /// Stops every forward and waits for the pending attempt (a stream it opened closes here).
  asio::awaitable<void> teardown() {
    for (auto& r : s_.subscribable) co_await stop_forward(r);
    while (pending_) {
      if (auto outcome = taken_outcome()) {
        pending_.reset();
        break;
      }
      co_await s_.sub_wake.wait();
    }
  }

 private:
  struct Pending {
    std::size_t index = 0;
    std::shared_ptr<AttemptOutcome> slot;
  };

  bool attempt_ended() const {
    if (!pending_) return false;
    std::lock_guard lock(pending_->slot->mu);
    return pending_->slot->outcome.has_value();
  }
  std::optional<Result<RawStream, ClientError>> taken_outcome() {
    std::optional<Result<RawStream, ClientError>> taken;
    if (!pending_) return taken;
    std::lock_guard lock(pending_->slot->mu);
    if (pending_->slot->outcome) {
      taken.emplace(std::move(*pending_->slot->outcome));
      pending_->slot->outcome.reset();
    }
    return taken;
  }
  void start_forward(SubscribableResource& r, RawStream stream) {
    r.forward = std::make_shared<SubscribableResource::Forward>();
    s_.spawn(bridge_forward_task(s_.shared_from_this(), r.forward, std::move(stream), &r.publisher,
                                 r.changed));
  }

  BridgeState& s_;
  std::optional<Pending> pending_;
};

}  // namespace

void DeviceBridge::State::admit(std::deque<Queued>& queue, std::shared_ptr<IncomingQuery> q) {
  {
    std::lock_guard lock(mu);
    if (!queues_closed && queue.size() < kBridgeQueueCapacity) {
      queue.push_back({std::move(q), Clock::now()});
    } else if (!queues_closed && rejection_queue.size() < kBridgeQueueCapacity) {
      rejection_queue.push_back(std::move(q));
    } else {
      OVIX_LOG_DEBUG(kBridgeQueryLogTarget,
                     "Bridge query overload: rejection queue full or closed");
      return;  // dropped without a reply
    }
  }
  service_wake.notify();
}

asio::awaitable<void> DeviceBridge::State::run_service() {
  std::mt19937 rotate(std::random_device{}());
  while (!shutdown.load()) {
    // The sources in a rotating order: finished GETs, rejections, capability queries and
    // resource queries (only while fewer than four GETs run).
    const unsigned first = rotate() % 4;
    bool acted = false;
    for (unsigned k = 0; k < 4 && !acted; ++k) {
      std::unique_lock lock(mu);
      switch ((first + k) % 4) {
        case 0:
          if (finished_gets > 0) {
            finished_gets = 0;
            acted = true;
          }
          break;
        case 1:
          if (!rejection_queue.empty()) {
            auto q = std::move(rejection_queue.front());
            rejection_queue.pop_front();
            lock.unlock();
            q->reply_error(kReplyBusy);
            q.reset();
            acted = true;
          }
          break;
        case 2:
          if (!capability_queue.empty()) {
            Queued q = std::move(capability_queue.front());
            capability_queue.pop_front();
            lock.unlock();
            handle_query(std::move(q.query), q.arrived);
            acted = true;
          }
          break;
        case 3:
          if (running_gets < kBridgeMaxGets && !resource_queue.empty()) {
            Queued q = std::move(resource_queue.front());
            resource_queue.pop_front();
            lock.unlock();
            handle_query(std::move(q.query), q.arrived);
            acted = true;
          }
          break;
      }
    }
    if (!acted) co_await service_wake.wait();
  }
  // Shutdown: no more admissions; every waiting query is told the device is gone.
  std::vector<std::shared_ptr<IncomingQuery>> waiting;
  {
    std::lock_guard lock(mu);
    queues_closed = true;
    for (auto& q : resource_queue) waiting.push_back(std::move(q.query));
    for (auto& q : capability_queue) waiting.push_back(std::move(q.query));
    for (auto& q : rejection_queue) waiting.push_back(std::move(q));
    resource_queue.clear();
    capability_queue.clear();
    rejection_queue.clear();
  }
  for (auto& q : waiting) q->reply_error(kReplyDisconnected);
  waiting.clear();
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (running_gets == 0) break;
    }
    co_await service_wake.wait();
  }
  service_done.cancel();
}

void DeviceBridge::State::handle_query(std::shared_ptr<IncomingQuery> q,
                                       Clock::time_point arrived) {
  const std::string& key = q->key();
  if (key.find('*') != std::string::npos) {
    q->reply_error(kReplyWildcard);
    return;
  }
  if (!key.starts_with(prefix)) return;  // not ours: dropped without a reply
  const std::string_view rest = std::string_view(key).substr(prefix.size());
  if (rest == "@capability") {
    auto answer = capability_page_lookup(pages, q->parameters());
    if (answer) {
      q->reply(key, *answer);
    } else {
      q->reply_error(kReplyUnsupportedCapability);
    }
    return;
  }
  auto found = resources.find(rest);
  if (found == resources.end()) {
    q->reply_error(kReplyNotFound);
    return;
  }
  if (q->payload()) {
    q->reply_error(kReplyDirectOnly);
    return;
  }
  if ((found->second.access & kAccessGet) == 0) {
    q->reply_error(kReplyNotReadable);
    return;
  }
  if (Clock::now() - arrived > kBridgeQueryStaleAfter) {
    q->reply_error(kReplyBusy);
    return;
  }
  start_get(std::move(q), found->second.path);
}

void DeviceBridge::State::start_get(std::shared_ptr<IncomingQuery> q, std::string path) {
  {
    std::lock_guard lock(mu);
    ++running_gets;
  }
  spawn(bridge_get_task(shared_from_this(), std::move(q), std::move(path)));
}

asio::awaitable<void> DeviceBridge::State::run_subscriptions(
    base::channel::OneshotSender<Result<void, std::string>> ready) {
  const std::string status = status_key(key_id);
  auto online = session->put(status, "online");
  if (!online) shutdown.store(true);
  ready.send(online);

  SubscriptionsLoop loop(*this);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!shutdown.load() && connection->backend_is_connected()) {
    co_await loop.review(Clock::now());
    co_await loop.wait(timer);
    loop.settle();
  }
  co_await loop.teardown();
  set_shutdown();
  co_await service_done.async_wait();
  (void)session->put(status, "offline");
  resource_queryable.undeclare();
  capability_queryable.undeclare();
  alive_token.undeclare();
  subscribable.clear();
  // The watchers hear the bridge go even when the process ends right after: the records above
  // are written out before the bridge counts as ended (a peer that does not read is waited for
  // a bounded time only).
  session->flush(kTeardownFlushLimit);
  ended.store(true);
  main_done.cancel();
}

DeviceBridge::Started DeviceBridge::start(std::shared_ptr<ClientManager> connection,
                                          base::channel::CancellationToken cancel) {
  auto runtime = bridge_runtime();
  if (!runtime) return fail(runtime.error());
  return block_on(**runtime, async_start(std::move(connection), std::move(cancel)));
}

asio::awaitable<DeviceBridge::Started> DeviceBridge::async_start(
    std::shared_ptr<ClientManager> connection, base::channel::CancellationToken cancel) {
  const std::string cancelled = "Bridge startup cancelled";
  auto session = co_await async_get_shared_zenoh_session();
  if (!session) co_return fail(session.error().message());
  auto runtime = bridge_runtime();
  if (!runtime) co_return fail(runtime.error());
  std::string snapshot = blocking_bridge_snapshot(*connection);

  // The start permit, waited for while another start holds it; released on every way out.
  auto permit = co_await BridgeStartPermit::process().async_acquire(cancel);
  if (!permit) co_return fail(cancelled);

  auto state = std::make_shared<State>();
  state->session = *session;
  state->connection = connection;
  state->runtime = *runtime;
  state->key_id = ::ovix::client::zenoh::device_key_id(connection->serial_number());
  state->prefix = "ovix/" + state->key_id + "/";
  const std::vector<ResourceEntry> list = connection->list_resource_infos();
  for (const ResourceEntry& e : list) state->resources.emplace(trim_leading(e.path), e);
  auto pages = build_bridge_capability_pages(snapshot);
  if (!pages) co_return fail(pages.error());
  state->pages = std::move(*pages);

  // The declarations; the callbacks only enqueue.
  std::weak_ptr<State> weak = state;
  auto resources = state->session->declare_queryable(state->prefix + "**",
                                                     [weak](std::shared_ptr<IncomingQuery> q) {
                                                       if (auto s = weak.lock())
                                                         s->admit(s->resource_queue, std::move(q));
                                                     });
  if (!resources) co_return fail(resources.error());
  state->resource_queryable = std::move(*resources);
  auto capability = state->session->declare_queryable(
      capability_key(state->key_id), [weak](std::shared_ptr<IncomingQuery> q) {
        if (auto s = weak.lock()) s->admit(s->capability_queue, std::move(q));
      });
  if (!capability) co_return fail(capability.error());
  state->capability_queryable = std::move(*capability);
  state->subscribable.reserve(list.size());
  for (const ResourceEntry& e : list) {
    if ((e.access & kAccessSub) == 0) continue;
    auto changed = std::make_shared<std::atomic<bool>>(false);
    auto publisher = state->session->declare_publisher(resource_key(state->key_id, e.path),
                                                       [weak, changed](bool) {
                                                         changed->store(true);
                                                         if (auto s = weak.lock())
                                                           s->notify_subscriptions();
                                                       });
    if (!publisher) co_return fail(publisher.error());
    SubscribableResource r;
    r.path = e.path;
    r.publisher = std::move(*publisher);
    r.changed = changed;
    state->subscribable.push_back(std::move(r));
    if (state->subscribable.size() % kDeclarationsPerYield == 0) co_await yield_once();
  }
  auto token = state->session->declare_token(alive_key(state->key_id));
  if (!token) co_return fail(token.error());
  state->alive_token = std::move(*token);
  if (cancel.is_cancelled()) co_return fail(cancelled);

  // Counted before the tasks start: from then on the list is theirs (a stop right after the
  // readiness clears it on their strand).
  const std::size_t subscribable_count = state->subscribable.size();
  state->spawn(state->run_service());
  auto [ready, readiness] = base::channel::make_oneshot<Result<void, std::string>>();
  state->spawn(state->run_subscriptions(std::move(ready)));
  auto outcome = co_await readiness.async_recv(asio::use_awaitable);
  std::unique_ptr<DeviceBridge> bridge(new DeviceBridge(state));
  if (!outcome || !*outcome) {
    co_await bridge->async_stop();
    if (!outcome)
      co_return fail(
          fmt::format("Bridge readiness: {}", base::channel::to_string(outcome.error().code)));
    co_return fail(outcome->error());
  }
  OVIX_LOG_INFO(kBridgeLogTarget,
                "Bridge started: {} resources, 2 queryables, {} subscribable resources, 2 "
                "management tasks",
                list.size(), subscribable_count);
  co_return bridge;
}

DeviceBridge::~DeviceBridge() { stop(); }

void DeviceBridge::stop() {
  if (!state_) return;
  state_->set_shutdown();
  if (state_->main_done.is_cancelled()) return;
  // A worker that waits here hands its place to a helper: the teardown needs the workers.
  std::optional<internal::BlockInPlace> keep_served;
  if (Runtime* current = Runtime::current()) keep_served.emplace(current);
  state_->main_done.wait();
}

asio::awaitable<void> DeviceBridge::async_stop() {
  if (!state_) co_return;
  state_->set_shutdown();
  co_await state_->main_done.async_wait();
}

const std::string& DeviceBridge::device_key_id() const { return state_->key_id; }

bool DeviceBridge::ended() const { return state_->ended.load(); }

asio::awaitable<void> device_bridge_task(std::string name,
                                         std::shared_ptr<ClientManager> connection,
                                         base::channel::CancellationToken shutdown) {
  if (shutdown.is_cancelled()) co_return;
  auto bridge = co_await DeviceBridge::async_start(std::move(connection), shutdown);
  if (!bridge) {
    if (shutdown.is_cancelled()) co_return;  // a release during the start ends without a line
    OVIX_LOG_ERROR(kSdkManagerLogTarget, "Failed to start DeviceBridge for '{}': {}", name,
                   bridge.error());
    co_return;
  }
  OVIX_LOG_INFO(kSdkManagerLogTarget, "Auto-started DeviceBridge for '{}'", name);
  co_await shutdown.async_wait();
  co_await (*bridge)->async_stop();
  bridge->reset();
  OVIX_LOG_INFO(kSdkManagerLogTarget, "DeviceBridge for '{}' stopped gracefully", name);
}

void run_device_bridge(const std::string& name, std::shared_ptr<ClientManager> connection,
                       base::channel::CancellationToken shutdown) {
  auto runtime = bridge_runtime();
  if (!runtime) {
    if (shutdown.is_cancelled()) return;
    OVIX_LOG_ERROR(kSdkManagerLogTarget, "Failed to start DeviceBridge for '{}': {}", name,
                   runtime.error());
    return;
  }
  block_on(**runtime, device_bridge_task(name, std::move(connection), std::move(shutdown)));
}

}  // namespace ovix::client::zenoh
