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
  for (int i = 0; i < 8; ++i) {
    out[static_cast<std::size_t>(i)] =
        static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF);
  }
  return out;
}

}  // namespace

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

  client::zenoh::ZenohCapabilityResponse snapshot;
  snapshot.device_id = 2;
  snapshot.firmware_version = std::to_string(options.fw[0]) + "." + std::to_string(options.fw[1]) +
                              "." + std::to_string(options.fw[2]);
  snapshot.serial_number = options.sn;
  for (const SimNode& n : state->table.nodes) {
    if (!n.path.empty()) snapshot.nodes.push_back({n.path});
    for (const SimNodeType& t : state->table.types) {
      if (t.type_id != n.type_id) continue;
      for (const SimResource& r : t.resources) {
        client::ResourceEntry entry;
        entry.path = ResourceTable::full_path(n, r);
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
  if (!pages) {
    error = pages.error();
    return nullptr;
  }
  state->pages = std::move(*pages);

  std::weak_ptr<State> weak = state;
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
  auto time_sync = state->session->declare_queryable(
      client::zenoh::time_sync_key(state->key), [](std::shared_ptr<zenoh::IncomingQuery> q) {
        if (!q->payload()) return;
        if (*q->payload() == "probe") {
          const auto t = static_cast<std::int64_t>(unix_time_us());
          q->reply(q->key(), le64(t) + le64(static_cast<std::int64_t>(unix_time_us())));
        } else if (q->payload()->size() == 8) {
          q->reply(q->key(), "ok");
        } else {
          q->reply_error("bad time sync request");
        }
      });
  auto resources = state->session->declare_queryable(
      prefix + "**", [weak, prefix](std::shared_ptr<zenoh::IncomingQuery> q) {
        auto s = weak.lock();
        if (!s) return;
        const std::string path = q->key().substr(prefix.size());
        std::lock_guard lock(s->mu);
        auto found = s->table.find_path(path);
        if (!found) {
          q->reply_error(client::zenoh::kReplyNotFound);
          return;
        }
        SimResource& r = *found->second;
        if (q->payload()) {
          if ((r.access & (kSet | kExec)) == 0) {
            q->reply_error("unsupported: resource is not writable");
            return;
          }
          if (r.behaviour == Behaviour::Value)
            r.value.assign(q->payload()->begin(), q->payload()->end());
          q->reply(q->key(), r.behaviour == Behaviour::Echo ? *q->payload() : std::string());
          return;
        }
        if ((r.access & kGet) == 0) {
          q->reply_error(client::zenoh::kReplyNotReadable);
          return;
        }
        q->reply(q->key(), std::string(r.value.begin(), r.value.end()));
      });
  // With --trace every put on a publishable resource is one line, as the UDP mode's "pub"
  // lines: {"put":"<path>","len":<bytes>,"fnv":<hash>}.
  if (options.trace) {
    auto puts = state->session->declare_subscriber(
        prefix + "**", [weak, prefix](const zenoh::Sample& sample) {
          auto s = weak.lock();
          if (!s) return;
          const std::string path = sample.key.substr(prefix.size());
          {
            std::lock_guard lock(s->mu);
            auto found = s->table.find_path(path);
            if (!found || (found->second->access & kPub) == 0) return;
          }
          const std::span<const std::uint8_t> bytes(
              reinterpret_cast<const std::uint8_t*>(sample.payload.data()), sample.payload.size());
          const std::string line =
              fmt::format(R"({{"put":"{}","len":{},"fnv":{}}})", path, bytes.size(), fnv1a(bytes)) +
              "\n";
          std::fputs(line.c_str(), stdout);
          std::fflush(stdout);
        });
    if (!puts) {
      error = "declaration failed";
      return nullptr;
    }
    state->puts = std::move(*puts);
  }
  auto alive = state->session->declare_token(client::zenoh::alive_key(state->key));
  if (!capability || !time_sync || !resources || !alive) {
    error = "declaration failed";
    return nullptr;
  }
  state->capability = std::move(*capability);
  state->time_sync = std::move(*time_sync);
  state->resources = std::move(*resources);
  state->alive = std::move(*alive);

  // Every stream publishes a counter at its rate.
  for (const SimNode& n : state->table.nodes) {
    for (const SimNodeType& t : state->table.types) {
      if (t.type_id != n.type_id) continue;
      for (const SimResource& r : t.resources) {
        if (r.behaviour != Behaviour::Stream || r.rate_hz == 0) continue;
        std::string key = prefix + ResourceTable::full_path(n, r);
        const auto period = std::chrono::microseconds(1'000'000 / r.rate_hz);
        state->topics.emplace_back([s = state.get(), key, period] {
          std::uint64_t counter = 0;
          auto next = std::chrono::steady_clock::now();
          while (!s->stop.load()) {
            (void)s->session->put(key, le64(static_cast<std::int64_t>(counter++)));
            next += period;
            std::this_thread::sleep_until(next);
          }
        });
      }
    }
  }
  return std::unique_ptr<ZenohDevice>(new ZenohDevice(state));
}

ZenohDevice::~ZenohDevice() {
  state_->stop.store(true);
  for (auto& t : state_->topics) t.join();
  state_->session->close();
}

}  // namespace ovix::sim
