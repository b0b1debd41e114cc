#pragma once

// Test support of the hub's tests: a hub over a catalog of its own, a fake device connection,
// a log capture and a test class of SDK-side resources.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "client/runtime.hpp"
#include "client/testing/log_capture.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/subscription_hub/hub_registries.hpp"
#include "sdk/subscription_hub/hub_task.hpp"
#include "sdk/subscription_hub/subscription_hub.hpp"
#include "sdk/subscription_hub/testing/fake_hub_client.hpp"
#include "sdk/subscription_hub/testing/hub_access.hpp"
#include "sdk/subscription_hub/virtual_resources.hpp"
#include "sdk/telemetry/testing/fresh_serial.hpp"
#include "support/wait.hpp"

namespace ovix::sdk::testing {

using namespace std::chrono_literals;

inline constexpr std::uint8_t kTestClass = 0x42;

// Pieces of the tests' virtual-resource tables: the one input "a", and subscribe access.
inline constexpr std::string_view kA[] = {"a"};
inline constexpr AccessSet kSub{Access::Sub};

/// The receiver's next result within two seconds (`kTimedOut` otherwise).
inline base::channel::RecvResult<HubMessage> next(HubMessageReceiver& rx) {
  return rx.recv_for(2s);
}

/// Whether the receiver reports its channel closed within two seconds (messages before the
/// end are skipped; a channel that keeps delivering for longer does not end).
inline bool ends(HubMessageReceiver& rx) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  for (auto now = std::chrono::steady_clock::now(); now < deadline;
       now = std::chrono::steady_clock::now()) {
    auto r = rx.recv_for(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    if (r) continue;
    if (r.error().code == base::channel::ChannelErrc::Lagged) continue;
    return r.error().code == base::channel::ChannelErrc::Closed;
  }
  return false;
}

/// Holds the hub runtime's only thread in a job of its own from construction (once the job
/// runs) until destruction: what still reaches a subscriber meanwhile did not need the hub.
class HubThreadHeld {
 public:
  HubThreadHeld() {
    std::promise<void> busy;
    auto running = busy.get_future();
    asio::post(hub_runtime().executor(),
               [busy = std::move(busy), held = release_.get_future()]() mutable {
                 busy.set_value();
                 held.wait();
               });
    running.wait();
  }
  ~HubThreadHeld() { release_.set_value(); }
  HubThreadHeld(const HubThreadHeld&) = delete;
  HubThreadHeld& operator=(const HubThreadHeld&) = delete;

 private:
  std::promise<void> release_;
};

inline std::vector<std::uint8_t> bytes_of(const base::channel::RecvResult<HubMessage>& r) {
  if (!r || !*r) return {};
  return **r;
}

/// Messages sent on a fake stream, each watched through a weak pointer: one that has not
/// expired is still kept somewhere.
using WatchedMessages = std::vector<std::weak_ptr<const std::vector<std::uint8_t>>>;

/// Sends `count` one-byte messages on the newest open stream of `path`; an empty list when a
/// send failed.
inline WatchedMessages send_watched(FakeHubClient& client, const std::string& path, int count) {
  WatchedMessages sent;
  for (int i = 0; i < count; ++i) {
    auto message = message_bytes({static_cast<std::uint8_t>(i)});
    sent.push_back(message);
    if (!client.send_shared(path, std::move(message))) return {};
  }
  return sent;
}

/// How many of `sent` are still kept.
inline long kept(const WatchedMessages& sent) {
  return std::count_if(sent.begin(), sent.end(), [](const auto& m) { return !m.expired(); });
}

/// Takes `count` messages from `rx` and answers whether each is the very message sent, in
/// order: what the hub passes on is what the device gave, not a copy.
inline bool takes_each(HubMessageReceiver& rx, const WatchedMessages& sent) {
  for (const auto& watched : sent) {
    auto r = next(rx);
    if (!r || *r != watched.lock()) return false;
  }
  return true;
}

class HubTest : public ::testing::Test {
 protected:
  HubTest()
      : catalog(std::make_shared<VirtualCatalogRegistry>()),
        hub(SubscriptionHub::create(catalog)),
        client(std::make_shared<FakeHubClient>()),
        // A test run again in the process meets the process-wide stream statistics of its
        // earlier run: each run's device has a name of its own.
        dev(fresh_serial(std::string("dev-") +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-")) {}

  ~HubTest() override {
    hub.reset();                        // aborts what still runs
    std::this_thread::sleep_for(20ms);  // lets aborted tasks finish before the log capture goes
  }

  std::shared_ptr<SdkParamStore> add_device(const std::string& name, std::uint8_t cls,
                                            std::unordered_set<std::string> topics,
                                            std::unordered_set<std::string> resources) {
    auto store = SdkParamStore::in_memory(name, cls);
    hub->register_device(name, cls, store);
    hub->set_device(name, client);
    for (const auto& t : topics) {
      resources.insert(t);
      client->add_stream(t);
    }
    hub->set_real_topics(name, std::move(topics));
    hub->set_real_resources(name, std::move(resources));
    return store;
  }

  /// The reference count of the entry under (device, path), or -1 without one.
  long real_refs(const std::string& device, const std::string& path) const {
    std::shared_lock lock(HubAccess::impl(*hub).real_mutex);
    auto it = HubAccess::impl(*hub).real.find(HubKeyView(device, path));
    return it == HubAccess::impl(*hub).real.end() ? -1
                                                  : static_cast<long>(it->second->ref_count.load());
  }
  long virtual_refs(const std::string& device, const std::string& path) const {
    std::shared_lock lock(HubAccess::impl(*hub).virtual_mutex);
    auto it = HubAccess::impl(*hub).virtuals.find(HubKeyView(device, path));
    return it == HubAccess::impl(*hub).virtuals.end()
               ? -1
               : static_cast<long>(it->second->ref_count.load());
  }

  client::testing::LogCapture logs;
  std::shared_ptr<VirtualCatalogRegistry> catalog;
  std::shared_ptr<SubscriptionHub> hub;
  std::shared_ptr<FakeHubClient> client;
  std::string dev;
};

}  // namespace ovix::sdk::testing
