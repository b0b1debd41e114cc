#include "client/zenoh/bridge.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "base/log/log.hpp"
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
constexpr auto kForwardPoll = std::chrono::milliseconds(50);

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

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

BridgeStartPermit& BridgeStartPermit::process() {
  static BridgeStartPermit* permit = new BridgeStartPermit();  // never destroyed: starts may run at exit
  return *permit;
}

Result<std::shared_ptr<Runtime>, std::string> bridge_runtime() {
  static const Result<std::shared_ptr<Runtime>, std::string> built =
      []() -> Result<std::shared_ptr<Runtime>, std::string> {
    try {
      return Runtime::create("ovix-bridge", 2);
    } catch (const std::exception& e) {
      return fail(fmt::format("Bridge runtime: {}", e.what()));
    }
  }();
  return built;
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
  struct Forward {
    std::thread thread;
    std::atomic<bool> abort{false};
    std::atomic<bool> finished{false};
  };
  std::unique_ptr<Forward> forward;
  bool failed = false;
  std::chrono::milliseconds retry = kInitialRetry;
  std::optional<Clock::time_point> next_attempt;
};

struct DeviceBridge::State {
  SessionHandle session;
  std::shared_ptr<ClientManager> connection;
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
  std::condition_variable wake;
  std::deque<Queued> resource_queue;
  std::deque<Queued> capability_queue;
  std::deque<std::shared_ptr<IncomingQuery>> rejection_queue;
  bool queues_closed = false;
  std::size_t running_gets = 0;
  std::map<std::uint64_t, std::thread> gets;
  std::vector<std::uint64_t> finished_gets;
  std::uint64_t next_get = 0;

  std::atomic<bool> shutdown{false};
  std::atomic<bool> ended{false};

  // The subscriptions task's wake-up.
  std::mutex sub_mu;
  std::condition_variable sub_wake;
  bool notified = false;

  Declared resource_queryable;
  Declared capability_queryable;
  Declared alive_token;
  std::vector<SubscribableResource> subscribable;
  std::thread service;
  std::thread main;

  void set_shutdown() {
    shutdown.store(true);
    {
      std::lock_guard lock(mu);
    }
    wake.notify_all();
    notify_subscriptions();
  }
  void notify_subscriptions() {
    {
      std::lock_guard lock(sub_mu);
      notified = true;
    }
    sub_wake.notify_all();
  }

  void admit(std::deque<Queued>& queue, std::shared_ptr<IncomingQuery> q);
  void run_service();
  void handle_query(std::shared_ptr<IncomingQuery> q, Clock::time_point arrived);
  void start_get(std::shared_ptr<IncomingQuery> q, std::string path);
  void run_subscriptions(std::promise<Result<void, std::string>> ready);
  void teardown();
};

void DeviceBridge::State::admit(std::deque<Queued>& queue, std::shared_ptr<IncomingQuery> q) {
  {
    std::lock_guard lock(mu);
    if (!queues_closed && queue.size() < kBridgeQueueCapacity) {
      queue.push_back({std::move(q), Clock::now()});
    } else if (!queues_closed && rejection_queue.size() < kBridgeQueueCapacity) {
      rejection_queue.push_back(std::move(q));
    } else {
      OVIX_LOG_DEBUG(kBridgeQueryLogTarget, "Bridge query overload: rejection queue full or closed");
      return;  // dropped without a reply
    }
  }
  wake.notify_all();
}

void DeviceBridge::State::run_service() {
  name_thread("ovix-bridge");
  std::mt19937 rotate(std::random_device{}());
  std::unique_lock lock(mu);
  while (!shutdown.load()) {
    // The sources in a rotating order: finished GETs, rejections, capability queries and
    // resource queries (only while fewer than four GETs run).
    const unsigned first = rotate() % 4;
    bool acted = false;
    for (unsigned k = 0; k < 4 && !acted; ++k) {
      switch ((first + k) % 4) {
        case 0:
          if (!finished_gets.empty()) {
            std::vector<std::thread> done;
            for (std::uint64_t id : finished_gets) {
              done.push_back(std::move(gets[id]));
              gets.erase(id);
            }
            finished_gets.clear();
            lock.unlock();
            for (auto& t : done) t.join();
            lock.lock();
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
            lock.lock();
            acted = true;
          }
          break;
        case 2:
          if (!capability_queue.empty()) {
            Queued q = std::move(capability_queue.front());
            capability_queue.pop_front();
            lock.unlock();
            handle_query(std::move(q.query), q.arrived);
            lock.lock();
            acted = true;
          }
          break;
        case 3:
          if (running_gets < kBridgeMaxGets && !resource_queue.empty()) {
            Queued q = std::move(resource_queue.front());
            resource_queue.pop_front();
            lock.unlock();
            handle_query(std::move(q.query), q.arrived);
            lock.lock();
            acted = true;
          }
          break;
      }
    }
    if (!acted) wake.wait(lock);
  }
  // Shutdown: no more admissions; every waiting query is told the device is gone.
  queues_closed = true;
  std::vector<std::shared_ptr<IncomingQuery>> waiting;
  for (auto& q : resource_queue) waiting.push_back(std::move(q.query));
  for (auto& q : capability_queue) waiting.push_back(std::move(q.query));
  for (auto& q : rejection_queue) waiting.push_back(std::move(q));
  resource_queue.clear();
  capability_queue.clear();
  rejection_queue.clear();
  lock.unlock();
  for (auto& q : waiting) q->reply_error(kReplyDisconnected);
  waiting.clear();
  lock.lock();
  wake.wait(lock, [&] { return running_gets == 0; });
  std::map<std::uint64_t, std::thread> rest = std::move(gets);
  lock.unlock();
  for (auto& [id, t] : rest) t.join();
}

void DeviceBridge::State::handle_query(std::shared_ptr<IncomingQuery> q, Clock::time_point arrived) {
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
  std::lock_guard lock(mu);
  const std::uint64_t id = next_get++;
  ++running_gets;
  gets.emplace(id, std::thread([this, id, q = std::move(q), path = std::move(path)]() mutable {
    name_thread("ovix-bridge");
    auto value = connection->get_resource_raw(path);
    if (shutdown.load()) {
      q->reply_error(kReplyDisconnected);
    } else if (!value) {
      q->reply_error(kReplyDeviceError);
    } else {
      q->reply(q->key(), std::string_view(reinterpret_cast<const char*>(value->data()), value->size()));
    }
    q.reset();  // the final mark goes now, not when the thread is joined
    {
      std::lock_guard inner(mu);
      --running_gets;
      finished_gets.push_back(id);
    }
    wake.notify_all();
  }));
}

void DeviceBridge::State::run_subscriptions(std::promise<Result<void, std::string>> ready) {
  name_thread("ovix-bridge");
  const std::string status = status_key(key_id);
  auto online = session->put(status, "online");
  if (!online) shutdown.store(true);
  ready.set_value(online);

  // The pending subscription attempt (at most one for the whole bridge).
  struct Pending {
    std::size_t index = 0;
    std::thread thread;
    std::optional<Result<RawStream, ClientError>> outcome;  // under sub_mu
  };
  std::optional<Pending> pending;

  const auto start_forward = [this](SubscribableResource& r, RawStream stream) {
    r.forward = std::make_unique<SubscribableResource::Forward>();
    auto* fwd = r.forward.get();
    fwd->thread = std::thread([this, fwd, stream = std::move(stream), &publisher = r.publisher,
                               changed = r.changed]() mutable {
      name_thread("ovix-bridge");
      while (!fwd->abort.load()) {
        auto next = stream.receiver().recv_for(kForwardPoll);
        if (!next) {
          const auto code = next.error().code;
          if (code == base::channel::ChannelErrc::kTimedOut) continue;
          if (code == base::channel::ChannelErrc::kLagged) {
            OVIX_LOG_WARN(log_targets::kStream, "Stream receiver lagged by {} messages",
                          next.error().missed);
            continue;
          }
          break;  // the device stream ended
        }
        const auto& bytes = **next;
        auto put = publisher.put(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (!put) {
          OVIX_LOG_WARN(kBridgeSubscriptionsLogTarget, "Bridge publish {} failed: {}",
                        publisher.key(), put.error());
          break;
        }
      }
      { RawStream closing = std::move(stream); }
      changed->store(true);
      fwd->finished.store(true);
      notify_subscriptions();
    });
  };
  const auto stop_forward = [](SubscribableResource& r) {
    if (!r.forward) return;
    r.forward->abort.store(true);
    r.forward->thread.join();
    r.forward.reset();
  };

  while (!shutdown.load() && connection->backend_is_connected()) {
    const auto now = Clock::now();
    for (std::size_t i = 0; i < subscribable.size(); ++i) {
      SubscribableResource& r = subscribable[i];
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
        stop_forward(r);
        continue;
      }
      if (forward_done) {
        stop_forward(r);
        r.next_attempt = now + r.retry;
        r.retry = std::min<std::chrono::milliseconds>(r.retry * 2, kMaxRetry);
      }
      const bool pending_here = pending && pending->index == i;
      if (!r.failed && !r.forward && !pending_here) {
        if (r.next_attempt && *r.next_attempt > now) continue;
        if (pending) {
          r.next_attempt = now;
          continue;
        }
        r.next_attempt.reset();
        pending.emplace();
        pending->index = i;
        Pending* p = &*pending;
        pending->thread = std::thread([this, p, path = r.path] {
          name_thread("ovix-bridge");
          auto stream = connection->subscribe_resource_raw(path);
          {
            std::lock_guard lock(sub_mu);
            p->outcome.emplace(std::move(stream));
            notified = true;
          }
          sub_wake.notify_all();
        });
        OVIX_LOG_DEBUG(kBridgeSubscriptionsLogTarget, "Bridge establishing subscription {}", r.path);
      }
    }
    std::optional<Clock::time_point> earliest;
    for (const auto& r : subscribable) {
      if (r.next_attempt && (!earliest || *r.next_attempt < *earliest)) earliest = r.next_attempt;
    }
    std::optional<Result<RawStream, ClientError>> outcome;
    {
      std::unique_lock lock(sub_mu);
      auto until = Clock::now() + kConnectionCheck;
      if (!pending && earliest && *earliest < until) until = *earliest;
      sub_wake.wait_until(lock, until, [&] {
        return notified || shutdown.load() || (pending && pending->outcome.has_value());
      });
      notified = false;
      if (pending && pending->outcome) outcome.emplace(std::move(*pending->outcome));
    }
    if (!outcome) continue;
    pending->thread.join();
    SubscribableResource& r = subscribable[pending->index];
    pending.reset();
    r.matching = r.publisher.matching();
    if (*outcome) {
      if (r.matching && !shutdown.load()) {
        OVIX_LOG_DEBUG(kBridgeSubscriptionsLogTarget, "Bridge forwarding {}", r.path);
        r.retry = kInitialRetry;
        start_forward(r, std::move(**outcome));
      }
      continue;  // otherwise the stream closes here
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
  // Teardown.
  for (auto& r : subscribable) stop_forward(r);
  if (pending) pending->thread.join();
  pending.reset();
  set_shutdown();
  if (service.joinable()) service.join();
  (void)session->put(status, "offline");
  resource_queryable.undeclare();
  capability_queryable.undeclare();
  alive_token.undeclare();
  subscribable.clear();
  ended.store(true);
}

Result<std::unique_ptr<DeviceBridge>, std::string> DeviceBridge::start(
    std::shared_ptr<ClientManager> connection, base::channel::CancellationToken cancel) {
  const std::string cancelled = "Bridge startup cancelled";
  auto session = get_shared_zenoh_session();
  if (!session) return fail(session.error().message());
  auto runtime = bridge_runtime();
  if (!runtime) return fail(runtime.error());
  std::string snapshot = blocking_bridge_snapshot(*connection);

  // The start permit, waited for while another start holds it; released on every way out.
  auto permit = BridgeStartPermit::process().acquire(cancel);
  if (!permit) return fail(cancelled);

  auto state = std::make_shared<State>();
  state->session = *session;
  state->connection = connection;
  state->key_id = ::ovix::client::zenoh::device_key_id(connection->serial_number());
  state->prefix = "ovix/" + state->key_id + "/";
  const std::vector<ResourceEntry> list = connection->list_resource_infos();
  for (const ResourceEntry& e : list) state->resources.emplace(trim_leading(e.path), e);
  auto pages = build_bridge_capability_pages(snapshot);
  if (!pages) return fail(pages.error());
  state->pages = std::move(*pages);

  // Declarations run on the bridge runtime; the callbacks only enqueue.
  std::weak_ptr<State> weak = state;
  auto declared = block_on(**runtime, [&]() -> asio::awaitable<Result<void, std::string>> {
    auto resources = state->session->declare_queryable(
        state->prefix + "**", [weak](std::shared_ptr<IncomingQuery> q) {
          if (auto s = weak.lock()) s->admit(s->resource_queue, std::move(q));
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
      auto publisher = state->session->declare_publisher(
          resource_key(state->key_id, e.path), [weak, changed](bool) {
            changed->store(true);
            if (auto s = weak.lock()) s->notify_subscriptions();
          });
      if (!publisher) co_return fail(publisher.error());
      SubscribableResource r;
      r.path = e.path;
      r.publisher = std::move(*publisher);
      r.changed = changed;
      state->subscribable.push_back(std::move(r));
    }
    auto token = state->session->declare_token(alive_key(state->key_id));
    if (!token) co_return fail(token.error());
    state->alive_token = std::move(*token);
    co_return Result<void, std::string>{};
  }());
  if (!declared) return fail(declared.error());
  if (cancel.is_cancelled()) return fail(cancelled);

  state->service = std::thread([state] { state->run_service(); });
  std::promise<Result<void, std::string>> ready;
  auto readiness = ready.get_future();
  state->main = std::thread([state, ready = std::move(ready)]() mutable {
    state->run_subscriptions(std::move(ready));
  });
  auto outcome = readiness.get();
  std::unique_ptr<DeviceBridge> bridge(new DeviceBridge(state));
  if (!outcome) return fail(outcome.error());  // the bridge's destructor ends its tasks
  OVIX_LOG_INFO(kBridgeLogTarget,
                "Bridge started: {} resources, 2 queryables, {} subscribable resources, 2 "
                "management tasks",
                list.size(), state->subscribable.size());
  return bridge;
}

DeviceBridge::~DeviceBridge() { stop(); }

void DeviceBridge::stop() {
  if (!state_) return;
  state_->set_shutdown();
  if (state_->main.joinable()) state_->main.join();
}

const std::string& DeviceBridge::device_key_id() const { return state_->key_id; }

bool DeviceBridge::ended() const { return state_->ended.load(); }

void run_device_bridge(const std::string& name, std::shared_ptr<ClientManager> connection,
                       base::channel::CancellationToken shutdown) {
  if (shutdown.is_cancelled()) return;
  auto bridge = DeviceBridge::start(std::move(connection), shutdown);
  if (!bridge) {
    if (shutdown.is_cancelled()) return;  // a release during the start ends without a line
    OVIX_LOG_ERROR(kSdkManagerLogTarget, "Failed to start DeviceBridge for '{}': {}", name,
                   bridge.error());
    return;
  }
  OVIX_LOG_INFO(kSdkManagerLogTarget, "Auto-started DeviceBridge for '{}'", name);
  shutdown.wait();
  (*bridge)->stop();
  bridge->reset();
  OVIX_LOG_INFO(kSdkManagerLogTarget, "DeviceBridge for '{}' stopped gracefully", name);
}

}  // namespace ovix::client::zenoh
