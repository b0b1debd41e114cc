// The typed routines over a native driver backend and over the operations table of a device
// reached through a session (in-memory ones here).

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/channel/broadcast.hpp"
#include "base/channel/cancellation.hpp"
#include "client/manager/client_manager.hpp"
#include "client/runtime.hpp"
#include "client/typed/publisher.hpp"
#include "client/typed/stream.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/types.hpp"

namespace ovix::client {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Driver {
  std::mutex mutex;
  std::map<std::string, Bytes> values;  // by the path the driver was handed
  std::vector<std::string> calls;
  std::vector<Bytes> published;
  std::optional<base::channel::BroadcastSender<StreamBytes>> stream;

  std::shared_ptr<NativeBackend> backend() {
    auto b = std::make_shared<NativeBackend>();
    b->get = [this](std::string_view path) -> Result<Bytes, ClientError> {
      std::lock_guard lock(mutex);
      calls.push_back("get " + std::string(path));
      return values[std::string(path)];
    };
    b->set = [this](std::string_view path, std::span<const std::uint8_t> payload) {
      std::lock_guard lock(mutex);
      calls.push_back("set " + std::string(path));
      values[std::string(path)] = Bytes(payload.begin(), payload.end());
      return Result<void, ClientError>{};
    };
    b->subscribe = [this](std::string_view path) -> Result<StreamReceiver, ClientError> {
      calls.push_back("subscribe " + std::string(path));
      auto [tx, rx] = base::channel::make_broadcast<StreamBytes>(4);
      stream.emplace(std::move(tx));
      return std::move(rx);
    };
    // The reply to a call: the bytes sent, then 0xAA.
    b->call = [this](std::string_view path,
                     std::span<const std::uint8_t> payload) -> Result<Bytes, ClientError> {
      std::lock_guard lock(mutex);
      calls.push_back("call " + std::string(path));
      Bytes reply(payload.begin(), payload.end());
      reply.push_back(0xAA);
      return reply;
    };
    b->publish = [this](std::string_view path, std::span<const std::uint8_t> payload) {
      std::lock_guard lock(mutex);
      calls.push_back("publish " + std::string(path));
      published.emplace_back(payload.begin(), payload.end());
      return Result<void, ClientError>{};
    };
    b->is_open = [] { return true; };
    b->capability_table = [] {
      CapabilityTable t;
      t.resources.push_back({.path = "torque", .schema_id = core::TorqueCmd::kSchemaId});
      t.resources.push_back({.path = "modes", .schema_id = core::ControlModeVec::kSchemaId});
      t.resources.push_back({.path = "commands", .schema_id = core::JointCommandFrame::kSchemaId});
      return t;
    };
    return b;
  }
};

TEST(TypedNative, RoutinesUseTheDriverByTheCallersPath) {
  Driver driver;
  auto m = ClientManager::new_native("hand", "SN", DeviceInfo{}, driver.backend());
  ASSERT_TRUE(m->set("/torque", core::TorqueCmd{1.5f}));
  EXPECT_EQ(driver.values["/torque"], (Bytes{0x00, 0x00, 0xC0, 0x3F}));
  driver.values["torque"] = core::compact_to_bytes(core::TorqueCmd{-1.0f});
  EXPECT_EQ(m->get<core::TorqueCmd>("torque")->iq_a_sv, -1.0f);

  // No reply path and no typed publisher on a native backend; the driver is not called.
  const auto calls_before = driver.calls.size();
  EXPECT_EQ(m->set_with_reply("modes", core::ControlModeVec{{1, 2}}).error().message(),
            "Operation not supported by backend: SET reply over Native backend");
  EXPECT_EQ(m->publisher<core::JointCommandFrame>("commands").error().message(),
            "Protocol error: Typed publish not supported on Native backend, use publish_raw() "
            "instead");
  EXPECT_EQ(m->publisher<core::JointCommandFrame>("none").error().message(),
            "Resource path not found: none");
  EXPECT_EQ(driver.calls.size(), calls_before);

  auto s = m->subscribe<core::TorqueCmd>("torque");
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(driver.stream->send(
      std::make_shared<const Bytes>(core::compact_to_bytes(core::TorqueCmd{2.0f}))));
  EXPECT_EQ(s->try_recv()->iq_a_sv, 2.0f);
}

// A backend table without an operation refuses the request by the backend's kind and the
// operation's name, the typed routines as the byte routines do; nothing is sent.
TEST(TypedNative, AMissingOperationIsRefusedByTheBackendsKind) {
  auto bare = std::make_shared<NativeBackend>();
  bare->is_open = [] { return true; };
  bare->capability_table = Driver{}.backend()->capability_table;
  const auto native = ClientManager::new_native("hand", "SN", DeviceInfo{}, bare);
  const Bytes torque = core::compact_to_bytes(core::TorqueCmd{1.0f});
  const std::string prefix = "Operation not supported by backend: ";
  EXPECT_EQ(native->get<core::TorqueCmd>("torque").error().message(),
            prefix + "native backend has no get operation");
  EXPECT_EQ(native->set("torque", core::TorqueCmd{1.0f}).error().message(),
            prefix + "native backend has no set operation");
  EXPECT_EQ(native->subscribe<core::TorqueCmd>("torque").error().message(),
            prefix + "native backend has no subscribe operation");
  EXPECT_EQ(native->get_resource_raw("torque").error().message(),
            prefix + "native backend has no get operation");
  EXPECT_EQ(native->set_resource_raw("torque", torque).error().message(),
            prefix + "native backend has no set operation");

  const auto session = ClientManager::new_zenoh("hand", "SN", DeviceInfo{}, bare, false);
  EXPECT_EQ(session->get_resource_raw("torque").error().message(),
            prefix + "Zenoh backend has no get operation");
  EXPECT_EQ(session->set_resource_raw("torque", torque).error().message(),
            prefix + "Zenoh backend has no set operation");
  EXPECT_EQ(session->call_resource_raw("torque", torque).error().message(),
            prefix + "Zenoh backend has no call operation");
}

// A device task started from a caller's short-lived runtime: it goes on the backend's own
// runtime and keeps running after the caller's has ended, until its device is released.
TEST(TypedNative, ADeviceTaskOutlivesTheRuntimeItWasSpawnedFrom) {
  auto session_runtime = Runtime::create("session-be", 2);
  struct Row {
    const char* name;
    bool session;  // the session backend (its own runtime), else a native driver
    Runtime* expected;
  };
  const Row rows[] = {
      {"native driver", false, fallback_runtime_handle().get()},
      {"session backend", true, session_runtime.get()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Driver driver;
    auto backend = driver.backend();
    std::shared_ptr<ClientManager> m;
    if (row.session) {
      backend->runtime = [rt = session_runtime] { return rt; };
      m = ClientManager::new_zenoh("hand", "SN", DeviceInfo{}, backend, false);
    } else {
      m = ClientManager::new_native("hand", "SN", DeviceInfo{}, backend);
    }
    // The task ticks every 2 ms until its device is released (`released`).
    std::atomic<int> ticks{0};
    std::atomic<Runtime*> ran_on{nullptr};
    base::channel::CancellationToken released;
    auto ticking = [&]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (!released.is_cancelled()) {
        ran_on.store(Runtime::current());
        ticks.fetch_add(1);
        timer.expires_after(std::chrono::milliseconds(2));
        co_await timer.async_wait(asio::use_awaitable);
      }
    };
    auto caller = Runtime::create("short-lived", 1);
    std::promise<JoinHandle> spawned;
    asio::post(caller->executor(), [&] { spawned.set_value(m->spawn(ticking())); });
    JoinHandle task = spawned.get_future().get();
    caller->shutdown();
    caller.reset();

    const int before = ticks.load();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (ticks.load() < before + 20 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(ticks.load(), before + 20);
    EXPECT_EQ(ran_on.load(), row.expected);
    EXPECT_FALSE(task.finished());

    released.cancel();
    EXPECT_TRUE(task.wait_for(std::chrono::seconds(2)));
  }
  session_runtime->shutdown();
}

// A device reached through a session publishes typed values through the backend's raw
// publication, by the caller's path; a native driver refuses them whatever it offers.
TEST(TypedNative, ASessionBackedDevicePublishesThroughTheBackendsRawPublication) {
  Driver driver;
  auto session = ClientManager::new_zenoh("hand", "SN", DeviceInfo{}, driver.backend(), false);
  auto pub = session->publisher<core::JointCommandFrame>("/commands");
  ASSERT_TRUE(pub) << pub.error().message();
  EXPECT_TRUE(driver.calls.empty());  // opening sends nothing
  core::JointCommandFrame frame;
  frame.seq = 9;
  frame.joints[1].position = 0.5f;
  ASSERT_TRUE(pub->publish(frame));
  EXPECT_EQ(driver.calls, std::vector<std::string>{"publish /commands"});
  EXPECT_EQ(driver.published, std::vector<Bytes>{core::compact_to_bytes(frame)});
  EXPECT_EQ(session->publisher<core::JointCommandFrame>("torque").error().message(),
            "Schema mismatch for 'torque': expected 0x013B, got 0x0140");
  auto raw = session->open_publisher_raw("commands");
  ASSERT_TRUE(raw) << raw.error().message();
  ASSERT_TRUE(raw->publish(Bytes{1, 2}));
  EXPECT_EQ(driver.calls.back(), "publish commands");

  auto native = ClientManager::new_native("hand", "SN", DeviceInfo{}, driver.backend());
  EXPECT_EQ(native->publisher<core::JointCommandFrame>("commands").error().message(),
            "Protocol error: Typed publish not supported on Native backend, use publish_raw() "
            "instead");
}

// A SET with reply goes over the session backend's call, by the caller's path, and hands back
// what the call answers; a native driver is never called for it, though it offers a call.
TEST(TypedNative, ASetWithReplyGoesOverTheSessionsCallOnly) {
  const core::ControlModeVec modes{{1, 2}};
  const Bytes encoded = core::compact_to_bytes(modes);
  Bytes answered = encoded;
  answered.push_back(0xAA);
  struct Row {
    const char* name;
    bool session;
    std::vector<std::string> calls;
    std::optional<Bytes> reply;  // else the refusal
  };
  const Row rows[] = {
      {"session backend", true, {"call /modes"}, answered},
      {"native driver", false, {}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Driver driver;
    auto m = row.session
                 ? ClientManager::new_zenoh("hand", "SN", DeviceInfo{}, driver.backend(), false)
                 : ClientManager::new_native("hand", "SN", DeviceInfo{}, driver.backend());
    auto reply = m->set_with_reply("/modes", modes);
    EXPECT_EQ(driver.calls, row.calls);
    if (row.reply) {
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(*reply, *row.reply);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().message(),
                "Operation not supported by backend: SET reply over Native backend");
    }
    // Refused before any backend is reached: a wrong schema, a path not in the table.
    EXPECT_EQ(m->set_with_reply("torque", modes).error().message(),
              "Schema mismatch for 'torque': expected 0x0145, got 0x0140");
    EXPECT_EQ(m->set_with_reply("none", modes).error().message(), "Resource path not found: none");
    EXPECT_EQ(driver.calls, row.calls);
  }
}

}  // namespace
}  // namespace ovix::client
