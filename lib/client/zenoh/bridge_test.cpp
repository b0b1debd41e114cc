#include "client/zenoh/bridge.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "client/manager/client_manager.hpp"
#include "client/runtime.hpp"
#include "client/testing/log_capture.hpp"
#include "client/zenoh/keys.hpp"
#include "client/zenoh/proxy.hpp"
#include "client/zenoh/session_config.hpp"
#include "client/zenoh/session_open.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/zenoh_namespace.hpp"

namespace ovix::client::zenoh {
namespace {

using namespace std::chrono_literals;
using Capture = ::ovix::client::testing::LogCapture;

/// A device behind a native operations table: "led" reads 7, "slow" waits for `release`,
/// "states" streams what the test sends, "broken" cannot be read.
struct FakeDevice {
  std::string serial = "A.B.C";
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> slow_started{0};
  std::atomic<int> subscribes{0};
  std::optional<StreamSender> states;

  std::shared_ptr<ClientManager> manager() {
    auto ops = std::make_shared<NativeBackend>();
    ops->get = [this](std::string_view path) -> Result<std::vector<std::uint8_t>, ClientError> {
      if (path == "led") return std::vector<std::uint8_t>{7};
      if (path == "slow") {
        ++slow_started;
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
        return std::vector<std::uint8_t>{1};
      }
      return fail(ClientError::operation_timeout());
    };
    ops->subscribe = [this](std::string_view) -> Result<StreamReceiver, ClientError> {
      ++subscribes;
      std::lock_guard lock(mu);
      auto [tx, rx] = base::channel::make_broadcast<StreamBytes>(64);
      states.emplace(std::move(tx));
      return std::move(rx);
    };
    ops->is_open = [] { return true; };
    ops->capability_table = [] {
      CapabilityTable t;
      const auto add = [&t](std::string path, std::uint8_t access) {
        ResourceEntry e;
        e.path = std::move(path);
        e.resource_id = static_cast<std::uint16_t>(t.resources.size() + 1);
        e.schema_id = 9;
        e.access = access;
        t.resources.push_back(e);
      };
      add("led", kAccessGet | kAccessSet);
      add("slow", kAccessGet);
      add("states", kAccessSub);
      add("broken", kAccessGet);
      return t;
    };
    DeviceInfo info;
    info.firmware_version = "2.6.0";
    info.device_type = 2;
    return ClientManager::new_native("hand", serial, info, ops);
  }

  void unblock() {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  }
  /// Sends one message on the device stream; false while no stream is open.
  bool send(std::uint8_t byte) {
    std::lock_guard lock(mu);
    if (!states) return false;
    auto sent = states->send(std::make_shared<const std::vector<std::uint8_t>>(1, byte));
    return sent.has_value();
  }
};

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    test::process_zenoh_namespace();
    auto config = base_zenoh_config();
    auto s = open_zenoh_session(*config);
    EXPECT_TRUE(s.has_value());
    client_ = s.value_or(nullptr);
  }
  ~BridgeTest() override { device_.unblock(); }

  std::unique_ptr<DeviceBridge> start() {
    auto bridge = DeviceBridge::start(device_.manager());
    EXPECT_TRUE(bridge.has_value()) << bridge.error();
    auto out = bridge ? std::move(*bridge) : nullptr;
    // The bridge's declarations reach the client session.
    EXPECT_TRUE(test::wait_until(
        [&] {
          auto keys = client_->liveliness_get("ovix/A_B_C/@alive");
          return keys && !keys->empty();
        },
        5s, 10ms));
    return out;
  }
  ZenohProxy proxy(std::uint32_t retries = 0) const {
    ZenohProxy p = ZenohProxy::for_device(client_, "A.B.C");
    p.backoff = false;
    p.base_timeout_ms = 3000;
    p.retries = retries;
    return p;
  }
  std::string error_of(std::string_view path, std::optional<std::string> payload = std::nullopt) {
    auto r =
        proxy().query_with_retry(resource_key("A_B_C", path), payload, payload ? "SET" : "GET");
    return r ? "ok:" + *r : r.error().to_string();
  }

  FakeDevice device_;
  SessionHandle client_;
};

TEST_F(BridgeTest, AnswersEachQueryWithItsText) {
  Capture log;
  auto bridge = start();
  ASSERT_TRUE(bridge);
  EXPECT_TRUE(log.has(
      "Bridge started: 4 resources, 2 queryables, 1 subscribable resources, 2 management tasks"))
      << log.all();
  struct Case {
    std::string path;
    std::optional<std::string> payload;
    std::string expected;
  };
  const Case cases[] = {
      {"led", std::nullopt, std::string("ok:") + '\x07'},
      {"led", "1",
       "Zenoh query error: SET error: direct_only: device is already controlled by "
       "another process. Only one writer allowed — close that process and reconnect "
       "to take over."},
      {"nope", "1", "Zenoh query error: SET error: not_found: unknown bridge resource"},
      {"nope", std::nullopt, "Zenoh query error: GET error: not_found: unknown bridge resource"},
      {"states", std::nullopt,
       "Zenoh query error: GET error: unsupported: resource is not readable"},
      {"*", std::nullopt,
       "Zenoh query error: GET error: unsupported: bridge queries require an exact resource path"},
      {"broken", std::nullopt, "Zenoh query error: GET error: device_error: request failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.path, c.payload), c.expected) << c.path;

  auto page = proxy().fetch_capability_page("nodes", 99);
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().to_string(),
            "Zenoh query error: capability page error: unsupported capability query");
}

TEST_F(BridgeTest, CapabilitiesNegotiateIntoTheDeviceTable) {
  auto bridge = start();
  ASSERT_TRUE(bridge);
  auto table = negotiate_zenoh_capabilities(proxy(), 1000ms, std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(table.has_value()) << table.error().message();
  ASSERT_EQ(table->resources.size(), 4u);
  EXPECT_EQ(table->resources[0].path, "led");
  EXPECT_EQ(table->resources[0].access, kAccessGet | kAccessSet);
  EXPECT_EQ(table->resources[2].path, "states");
  EXPECT_EQ(table->resources[2].access, kAccessSub);
  EXPECT_EQ(table->resources[2].schema_id, 9);
  auto summary = proxy().query_all_replies(std::string("kind=summary"));
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->at(0),
            R"({"device_id":2,"firmware_version":"2.6.0","serial_number":"A.B.C","flag":2})");
}

TEST_F(BridgeTest, AtMostFourGetsRunAndAStaleOneIsBusy) {
  auto bridge = start();
  ASSERT_TRUE(bridge);
  std::vector<std::future<std::string>> gets;
  for (int i = 0; i < 5; ++i) {
    gets.push_back(std::async(std::launch::async, [this] { return error_of("slow"); }));
  }
  ASSERT_TRUE(test::wait_until([&] { return device_.slow_started.load() == 4; }, 5s, 5ms));
  std::this_thread::sleep_for(1200ms);  // the fifth has waited more than a second
  EXPECT_EQ(device_.slow_started.load(), 4);
  device_.unblock();
  int ok = 0;
  int busy = 0;
  for (auto& g : gets) {
    const std::string r = g.get();
    ok += r == std::string("ok:") + '\x01';
    busy += r == "Zenoh query error: GET error: busy: device is busy; try again later";
  }
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(busy, 1);
}

TEST_F(BridgeTest, AFloodOfGetsFillsTheQueueThenTheRejectionsAndTheRestGoUnanswered) {
  Capture log;
  auto bridge = start();
  ASSERT_TRUE(bridge);
  // Four GETs run on the device (held); then a flood of 196 more, awaited on a small runtime:
  // 64 wait in the resource queue, up to 64 at a time overflow into the rejection queue, which
  // the service answers "busy" while the four run; what finds both queues full is dropped
  // without an answer (its query ends empty). The four are running before the flood is sent:
  // otherwise how many of the first GETs the service takes from the resource queue before the
  // flood fills it is a matter of scheduling, and the queue keeps up to four fewer.
  ZenohProxy p = proxy();
  p.base_timeout_ms = 10000;  // a query ends before the device is released only by its answer
  auto runtime = Runtime::create("bridge-flood", 2);
  std::vector<std::future<Result<std::string, ZenohProxyError>>> answers;
  const auto send = [&](int n) {
    for (int i = 0; i < n; ++i) {
      answers.push_back(asio::co_spawn(
          runtime->executor(),
          p.async_query_with_retry(resource_key("A_B_C", "slow"), std::nullopt, "GET"),
          asio::use_future));
    }
  };
  send(4);
  ASSERT_TRUE(test::wait_until([&] { return device_.slow_started.load() == 4; }, 5s, 5ms));
  send(196);
  const std::string busy_text =
      "Zenoh query error: GET error: busy: device is busy; try again later";
  int ok = 0;
  int busy = 0;
  int none = 0;
  const auto count_ready = [&] {
    for (auto& a : answers) {
      if (!a.valid() || a.wait_for(0s) != std::future_status::ready) continue;
      auto r = a.get();
      if (r) {
        ++ok;
      } else if (r.error().to_string() == busy_text) {
        ++busy;
      } else {
        EXPECT_EQ(r.error().kind, ZenohProxyError::Kind::NoReply) << r.error().to_string();
        ++none;
      }
    }
    return ok + busy + none;
  };
  const int answered_while_held = 200 - 4 - 64;  // all but the running and the queued
  EXPECT_TRUE(test::wait_until([&] { return count_ready() >= answered_while_held; }, 10s, 5ms))
      << ok + busy + none;
  // The queued GETs were admitted before the first overflow was, so before any answer came:
  // after this they have waited more than a second, and nothing else is answered meanwhile.
  std::this_thread::sleep_for(1200ms);
  count_ready();
  EXPECT_EQ(device_.slow_started.load(), 4);
  EXPECT_EQ(ok, 0);
  EXPECT_GE(busy, 64);  // the rejection queue's room at least, answered while the four run
  EXPECT_EQ(busy + none, answered_while_held);
  device_.unblock();
  for (auto& a : answers) {
    if (a.valid()) {
      ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
    }
  }
  count_ready();
  EXPECT_EQ(ok, 4);
  EXPECT_GE(busy, 64 + 64);  // and the resource queue's 64, stale by then
  EXPECT_EQ(ok + busy + none, 200);
  EXPECT_EQ(log.has("Bridge query overload: rejection queue full or closed"), none > 0);
  runtime->shutdown();
}

TEST_F(BridgeTest, TopicFollowsItsSubscriberAndStatusTellsOnlineAndOffline) {
  std::mutex mu;
  std::vector<std::string> status;
  std::vector<std::string> samples;
  auto status_sub =
      client_->declare_subscriber("ovix/A_B_C/@status", [&](const ::ovix::zenoh::Sample& s) {
        std::lock_guard lock(mu);
        status.push_back(s.payload);
      });
  ASSERT_TRUE(status_sub.has_value());
  {
    // A put goes to the subscribers its session knows of: the bridge's session (this process's
    // shared one) must have heard of the status subscriber before the bridge puts "online".
    auto shared = get_shared_zenoh_session();
    ASSERT_TRUE(shared.has_value()) << shared.error().message();
    std::atomic<bool> known{false};
    auto probe = (*shared)->declare_publisher("ovix/A_B_C/@status",
                                              [&](bool matching) { known = matching; });
    ASSERT_TRUE(probe.has_value());
    ASSERT_TRUE(test::wait_until([&] { return known.load(); }, 5s, 10ms));
  }
  auto bridge = start();
  ASSERT_TRUE(bridge);
  EXPECT_EQ(device_.subscribes.load(), 0);  // nobody listens yet
  {
    auto sub =
        client_->declare_subscriber("ovix/A_B_C/states", [&](const ::ovix::zenoh::Sample& s) {
          std::lock_guard lock(mu);
          samples.push_back(s.payload);
        });
    ASSERT_TRUE(sub.has_value());
    ASSERT_TRUE(test::wait_until([&] { return device_.send(5); }, 5s, 10ms));
    ASSERT_TRUE(test::wait_until(
        [&] {
          std::lock_guard lock(mu);
          return !samples.empty();
        },
        5s, 10ms));
    EXPECT_EQ(samples.front(), std::string(1, '\x05'));
  }
  // The subscriber went: the bridge drops the device stream.
  EXPECT_TRUE(test::wait_until([&] { return !device_.send(6); }, 5s, 10ms));
  EXPECT_EQ(device_.subscribes.load(), 1);

  bridge->stop();
  EXPECT_TRUE(bridge->ended());
  auto alive = client_->liveliness_get("ovix/A_B_C/@alive");
  EXPECT_TRUE(test::wait_until(
      [&] {
        auto keys = client_->liveliness_get("ovix/A_B_C/@alive");
        return keys && keys->empty();
      },
      5s, 10ms));
  EXPECT_TRUE(test::wait_until(
      [&] {
        std::lock_guard lock(mu);
        return status.size() >= 2;
      },
      5s, 10ms));
  std::lock_guard lock(mu);
  EXPECT_EQ(status, (std::vector<std::string>{"online", "offline"}));
}

TEST_F(BridgeTest, StoppingAnswersWaitingQueriesDisconnected) {
  auto bridge = start();
  ASSERT_TRUE(bridge);
  std::vector<std::future<std::string>> gets;
  for (int i = 0; i < 6; ++i) {
    gets.push_back(std::async(std::launch::async, [this] { return error_of("slow"); }));
  }
  ASSERT_TRUE(test::wait_until([&] { return device_.slow_started.load() == 4; }, 5s, 5ms));
  // The other two queries travel to the bridge's queue meanwhile (a query that came after the
  // stop would find no queryable and no answer).
  std::this_thread::sleep_for(500ms);
  std::thread stopper([&] { bridge->stop(); });
  std::this_thread::sleep_for(100ms);
  device_.unblock();
  stopper.join();
  for (auto& g : gets) {
    EXPECT_EQ(g.get(), "Zenoh query error: GET error: device_error:Disconnected");
  }
}

TEST_F(BridgeTest, StartsFromTwoThreadsAtOnceBothSucceed) {
  FakeDevice other;
  other.serial = "X.Y.Z";
  std::vector<std::future<Result<std::unique_ptr<DeviceBridge>, std::string>>> starts;
  for (FakeDevice* d : {&device_, &other}) {
    starts.push_back(
        std::async(std::launch::async, [d] { return DeviceBridge::start(d->manager()); }));
  }
  std::vector<std::unique_ptr<DeviceBridge>> bridges;
  for (auto& s : starts) {
    auto bridge = s.get();
    ASSERT_TRUE(bridge.has_value()) << bridge.error();
    bridges.push_back(std::move(*bridge));
  }
  EXPECT_TRUE(test::wait_until(
      [&] {
        auto keys = client_->liveliness_get("ovix/*/@alive");
        return keys && keys->size() == 2;
      },
      5s, 10ms));
  bridges.clear();
  other.unblock();
}

TEST(BridgeStartPermit, HeldOnOneThreadGivenBackOnAnother) {
  BridgeStartPermit permit;
  auto held = permit.try_acquire();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(permit.try_acquire().has_value());

  // A waiter gets the permit once another thread gives back the one taken here.
  base::channel::CancellationToken never;
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto mine = permit.acquire(never);
    got.store(mine.has_value());
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got.load());
  std::thread giver([h = std::move(*held)]() mutable { h.release(); });
  giver.join();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_TRUE(permit.try_acquire().has_value());  // the waiter's permit went with its scope
}

TEST(BridgeStartPermit, ACancelledWaiterLeavesWithoutThePermit) {
  BridgeStartPermit permit;
  auto held = permit.try_acquire();
  ASSERT_TRUE(held.has_value());
  base::channel::CancellationToken cancel;
  auto waiting = std::async(std::launch::async, [&] { return permit.acquire(cancel).has_value(); });
  std::this_thread::sleep_for(50ms);
  cancel.cancel();
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(permit.try_acquire().has_value());  // still the holder's
  held->release();
  EXPECT_FALSE(permit.acquire(cancel).has_value());  // a cancelled start never takes it
  EXPECT_TRUE(permit.try_acquire().has_value());
}

TEST(BridgeRuntime, OneRuntimeForEveryCaller) {
  auto a = std::async(std::launch::async, [] { return bridge_runtime(); });
  auto b = std::async(std::launch::async, [] { return bridge_runtime(); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra.has_value());
  ASSERT_TRUE(rb.has_value());
  EXPECT_EQ(ra->get(), rb->get());
  EXPECT_EQ((*ra)->workers(), 2u);
}

}  // namespace
}  // namespace ovix::client::zenoh
