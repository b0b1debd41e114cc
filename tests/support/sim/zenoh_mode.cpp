/*
 * Runs the simulated device on a zenoh session: it answers capability, time sync and resource
 * queries, and publishes counters for its streams. `start` builds the resource table, opens the
 * session, pages the capability answer, declares the queryables and the alive token, and only then
 * starts the stream threads. Query and put callbacks reach the shared `State` through weak
 * pointers and look up resources under its mutex. The stream threads hold a plain pointer to it,
 * so the destructor joins them before it closes the session.
 */
#include "zenoh_mode.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <span>
#include <thread>

#include "client/zenoh/bridge_pages.hpp"
#include "client/zenoh/keys.hpp"
#include "client/zenoh/session_config.hpp"
#include "client/zenoh/session_open.hpp"
#include "trace_hash.hpp"

namespace ovix::sim {
namespace {

std::string le64(std::int64_t v) {
  std::string out(8, '\0');
  // Lowest byte first; 258 gives 02 01 and six zero bytes. The unsigned cast keeps a negative
  // value's bit pattern.
  for (int i = 0; i < 8; ++i) {
    out[static_cast<std::size_t>(i)] =
        static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF);
  }
  return out;
}

}  // namespace

// Members are destroyed in reverse order, so the declarations go before the session handle they
// were made from.
struct ZenohDevice::State {
  ResourceTable table;
  std::mutex mu;  // guards the resources' values
  std::string key;
  client::zenoh::SessionHandle session;
  client::zenoh::CapabilityReplies pages;
  zenoh::Declared alive, capability, time_sync, resources, puts;
  std::atomic<bool> stop{false};
  std::vector<std::thread> topics;
};

namespace {

/// The device's capability answer, its identity and every node's resources, as the bridge
/// pages it, into `state.pages`; an error text when it cannot be paged.
std::optional<std::string> build_capability_pages(ZenohDevice::State& state,
                                                  const SimOptions& options) {
  client::zenoh::ZenohCapabilityResponse snapshot;
  snapshot.device_id = 2;
  snapshot.firmware_version = std::to_string(options.fw[0]) + "." + std::to_string(options.fw[1]) +
                              "." + std::to_string(options.fw[2]);
  snapshot.serial_number = options.sn;
  for (const SimNode& n : state.table.nodes) {
    // A node without a path is not listed itself, but its resources below still are.
    if (!n.path.empty()) snapshot.nodes.push_back({n.path});
    for (const SimNodeType& t : state.table.types) {
      // Nodes refer to their resources through the type id, so nodes of the same type repeat the
      // same resources under different paths.
      if (t.type_id != n.type_id) continue;
      for (const SimResource& r : t.resources) {
        client::ResourceEntry entry;
        entry.path = ResourceTable::full_path(n, r);
        // The capability answer lists paths without a leading slash: "/a/b" becomes "a/b".
        if (entry.path.starts_with('/')) entry.path.erase(0, 1);
        entry.schema_id = r.schema_id;
        entry.access = r.access;  // the same bits as the client's
        entry.internal = r.internal;
        snapshot.resources.push_back(client::capability_entry_from_resource(entry));
      }
    }
  }
  auto pages = client::zenoh::build_bridge_capability_pages(
      client::zenoh::write_capability_response(snapshot));
  if (!pages) return pages.error();
  state.pages = std::move(*pages);
  return std::nullopt;
}

/// A time sync query: a "probe" is answered with two times, a time set (8 bytes) with "ok".
void answer_time_sync(zenoh::IncomingQuery& query) {
  if (!query.payload()) return;
  if (*query.payload() == "probe") {
    // The first time is taken before the reply is put together and the second while it is, so the
    // 16-byte answer carries them in that order.
    const auto t = static_cast<std::int64_t>(unix_time_us());
    query.reply(query.key(), le64(t) + le64(static_cast<std::int64_t>(unix_time_us())));
  } else if (query.payload()->size() == 8) {
    // The time that was sent is only acknowledged; no clock or stored value changes.
    query.reply(query.key(), "ok");
  } else {
    query.reply_error("bad time sync request");
  }
}

/// A query of a resource under `prefix`: a GET without a payload, a SET or action with one.
void answer_resource(ZenohDevice::State& state, const std::string& prefix,
                     zenoh::IncomingQuery& query) {
  // What is left is the path within the device, so with the prefix "ovix/K/" the key "ovix/K/a/b"
  // looks up "a/b".
  const std::string path = query.key().substr(prefix.size());
  // Held until the reply is made, so a GET cannot read a value while another query is assigning
  // it.
  std::lock_guard lock(state.mu);
  auto found = state.table.find_path(path);
  if (!found) {
    query.reply_error(client::zenoh::kReplyNotFound);
    return;
  }
  SimResource& r = *found->second;
  if (query.payload()) {
    // Either bit is enough, as settings and actions both arrive as a query with a payload.
    if ((r.access & (kSet | kExec)) == 0) {
      query.reply_error("unsupported: resource is not writable");
      return;
    }
    // Only a `Value` resource keeps the bytes, and a later GET returns them. An `Echo` resource
    // sends them back, and other behaviours reply with an empty payload and store nothing.
    if (r.behaviour == Behaviour::Value)
      r.value.assign(query.payload()->begin(), query.payload()->end());
    query.reply(query.key(), r.behaviour == Behaviour::Echo ? *query.payload() : std::string());
    return;
  }
  if ((r.access & kGet) == 0) {
    query.reply_error(client::zenoh::kReplyNotReadable);
    return;
  }
  query.reply(query.key(), std::string(r.value.begin(), r.value.end()));
}

/// With --trace, a put on a publishable resource under `prefix` is one line on the output.
void trace_put(ZenohDevice::State& state, const std::string& prefix, const zenoh::Sample& sample) {
  const std::string path = sample.key.substr(prefix.size());
  {
    // The lock covers just the lookup, so slow output does not hold up resource queries.
    std::lock_guard lock(state.mu);
    auto found = state.table.find_path(path);
    if (!found || (found->second->access & kPub) == 0) return;
  }
  const std::span<const std::uint8_t> bytes(
      reinterpret_cast<const std::uint8_t*>(sample.payload.data()), sample.payload.size());
  // The line is complete with its newline before it is written, so one call puts it out whole.
  const std::string line =
      fmt::format(R"({{"put":"{}","len":{},"fnv":{}}})", path, bytes.size(), fnv1a(bytes)) + "\n";
  std::fputs(line.c_str(), stdout);
  // Flushed at once so that a test reading the output through a pipe sees each put as it happens.
  std::fflush(stdout);
}

/// Every stream publishes a counter at its rate, each on a thread of its own, until `stop`.
void start_topics(ZenohDevice::State& state, const std::string& prefix) {
  for (const SimNode& n : state.table.nodes) {
    for (const SimNodeType& t : state.table.types) {
      if (t.type_id != n.type_id) continue;
      for (const SimResource& r : t.resources) {
        // Skipping a rate of zero also keeps the division below valid.
        if (r.behaviour != Behaviour::Stream || r.rate_hz == 0) continue;
        std::string key = prefix + ResourceTable::full_path(n, r);
        // Whole microseconds, rounded down: 100 Hz gives 10000 and 3 Hz gives 333333.
        const auto period = std::chrono::microseconds(1'000'000 / r.rate_hz);
        // The key and period are copied because the loop variables are gone while the thread still
        // runs. The plain state pointer relies on the destructor joining the thread.
        state.topics.emplace_back([s = &state, key, period] {
          std::uint64_t counter = 0;
          auto next = std::chrono::steady_clock::now();
          while (!s->stop.load()) {
            (void)s->session->put(key, le64(static_cast<std::int64_t>(counter++)));
            // The deadline advances from the previous deadline, not from now, so the time spent in
            // `put` does not lower the rate. A thread that falls behind publishes without sleeping
            // until it has caught up.
            next += period;
            std::this_thread::sleep_until(next);
          }
        });
      }
    }
  }
}

}  // namespace

// Gives a running device, or null with the reason in `error`. Each failure returns before any
// stream thread exists, so dropping the half-built state never destroys a joinable thread.
std::unique_ptr<ZenohDevice> ZenohDevice::start(const SimOptions& options, std::string& error) {
  auto state = std::make_shared<State>();
  state->table = make_table(options);
  state->key = client::zenoh::device_key_id(options.sn);
  auto config = client::zenoh::router_zenoh_config(std::string(kZenohListen), {}, false);
  if (!config) {
    error = config.error().message();
    return nullptr;
  }
  auto session = client::zenoh::open_zenoh_session(*config);
  if (!session) {
    error = session.error().message();
    return nullptr;
  }
  state->session = *session;

  // Must come before the capability queryable is declared: its callback reads the pages without
  // taking the mutex.
  if (auto problem = build_capability_pages(*state, options)) {
    error = *problem;
    return nullptr;
  }

  // A callback that runs after the device is gone finds the pointer expired and returns. A shared
  // pointer here could let the state keep itself alive through its own declarations.
  std::weak_ptr<State> weak = state;
  // The closing slash matters: the callbacks cut off exactly this many characters to get the
  // resource path.
  const std::string prefix = "ovix/" + state->key + "/";
  auto capability = state->session->declare_queryable(
      client::zenoh::capability_key(state->key), [weak](std::shared_ptr<zenoh::IncomingQuery> q) {
        auto s = weak.lock();
        if (!s) return;
        auto answer = client::zenoh::capability_page_lookup(s->pages, q->parameters());
        if (answer) {
          q->reply(q->key(), *answer);
        } else {
          q->reply_error(client::zenoh::kReplyUnsupportedCapability);
        }
      });
  // This callback needs nothing from the state, so it captures nothing.
  auto time_sync = state->session->declare_queryable(
      client::zenoh::time_sync_key(state->key),
      [](std::shared_ptr<zenoh::IncomingQuery> q) { answer_time_sync(*q); });
  auto resources = state->session->declare_queryable(
      prefix + "**", [weak, prefix](std::shared_ptr<zenoh::IncomingQuery> q) {
        auto s = weak.lock();
        if (!s) return;
        answer_resource(*s, prefix, *q);
      });
  // With --trace every put on a publishable resource is one line, as the UDP mode's "pub"
  // lines: {"put":"<path>","len":<bytes>,"fnv":<hash>}.
  if (options.trace) {
    auto puts = state->session->declare_subscriber(prefix + "**",
                                                   [weak, prefix](const zenoh::Sample& sample) {
                                                     auto s = weak.lock();
                                                     if (!s) return;
                                                     trace_put(*s, prefix, sample);
                                                   });
    if (!puts) {
      error = "declaration failed";
      return nullptr;
    }
    state->puts = std::move(*puts);
  }
  // Declared after the queryables, so a client that sees the token can already send its queries.
  auto alive = state->session->declare_token(client::zenoh::alive_key(state->key));
  // The results are checked together; on a failure the ones that did succeed are released as the
  // function returns.
  if (!capability || !time_sync || !resources || !alive) {
    error = "declaration failed";
    return nullptr;
  }
  state->capability = std::move(*capability);
  state->time_sync = std::move(*time_sync);
  state->resources = std::move(*resources);
  state->alive = std::move(*alive);

  // Comes last because nothing after it can fail with an error return.
  start_topics(*state, prefix);
  return std::unique_ptr<ZenohDevice>(new ZenohDevice(state));
}

// The order matters. Without the flag the joins would never return, and the threads must have
// ended before the session they publish on is closed. A thread sees the flag only after its sleep,
// so a 1 Hz stream can delay this by about a second.
ZenohDevice::~ZenohDevice() {
  state_->stop.store(true);
  for (auto& t : state_->topics) t.join();
  state_->session->close();
}

}  // namespace ovix::sim
