// Registration and release of a simulated hand with the manager's own sharing tasks: what a
// direct connection holds with and without sharing, what the shared session shows of it, and
// what is gone once the disconnect returns.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "client/testing/log_capture.hpp"
#include "client/zenoh/keys.hpp"
#include "client/zenoh/session_open.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "sdk/manager/sharing_hooks.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "sdk/subscription_hub/subscription_hub.hpp"
#include "support/inet_sockets.hpp"
#include "support/sim/launch.hpp"
#include "support/wait.hpp"
#include "support/zenoh_namespace.hpp"

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;
using Capture = client::testing::LogCapture;

/// The device's tokens as this process's shared session knows them.
struct Tokens {
  std::vector<std::string> alive;
  std::vector<std::string> nodes;
};

Tokens tokens_of(const std::string& serial) {
  auto session = client::zenoh::get_shared_zenoh_session();
  EXPECT_TRUE(session.has_value());
  if (!session) return {};
  const std::string key = client::zenoh::device_key_id(serial);
  Tokens t;
  if (auto keys = (*session)->liveliness_get(client::zenoh::alive_key(key))) t.alive = *keys;
  if (auto keys = (*session)->liveliness_get(client::zenoh::node_wildcard_key(key)))
    t.nodes = *keys;
  return t;
}

TEST(ManagerSimSharing, ADirectConnectionHoldsItsRowsTasksAndADisconnectEndsThemInOrder) {
  test::process_zenoh_namespace();
  struct Case {
    std::string name;
    std::string serial;
    bool sharing;
    SdkManager::Holdings holdings;  // while connected
    std::size_t alive_tokens;       // the bridge's announcement
    std::vector<std::uint32_t> nodes;
  };
  const Case cases[] = {
      {"shared_hand", "SIM-REG-0001", true, {true, true, true, false}, 1, {1}},
      {"private_hand", "SIM-REG-0002", false, {true, false, false, false}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestHome home;
    auto sim = test::start_sim("hand2", {"--trace", "--sn", c.serial});
    ASSERT_FALSE(sim.address.empty());
    SdkManager& manager = SdkManager::global();
    // The manager's own sharing tasks, as its first use installs them (no test's hooks).
    ASSERT_TRUE(manager_sharing_hooks().run_device_bridge &&
                manager_sharing_hooks().node_token_task);
    SdkConnectOptions options;
    options.auto_time_sync_interval_ms = std::nullopt;
    options.zenoh_sharing = c.sharing;
    Capture log;
    auto device = manager.connect(c.name, ByAddress{sim.address}, options);
    ASSERT_TRUE(device) << device.error().message();
    const std::string serial = device->serial_number();
    ASSERT_EQ(serial, c.serial);

    const auto held = manager.holdings(c.name);
    EXPECT_EQ(held.device, c.holdings.device);
    EXPECT_EQ(held.bridge, c.holdings.bridge);
    EXPECT_EQ(held.node_token, c.holdings.node_token);
    EXPECT_EQ(held.watcher, c.holdings.watcher);
    std::vector<std::string> node_keys;
    for (std::uint32_t n : c.nodes) {
      node_keys.push_back(client::zenoh::node_key(client::zenoh::device_key_id(serial), n));
    }
    // The node token is declared before registration goes on; the bridge announces the device
    // once its snapshot is built.
    EXPECT_EQ(tokens_of(serial).nodes, node_keys);
    if (c.alive_tokens > 0) {
      EXPECT_TRUE(test::wait_until([&] { return tokens_of(serial).alive.size() == c.alive_tokens; },
                                   10s, 10ms))
          << log.all();
    }
    // Sharing is host-local: with the sessions and the bridge open, the process's only network
    // sockets are the device link's, which is on loopback like the simulator.
    const auto sockets = test::process_inet_sockets();
    EXPECT_EQ(sockets.size(), 1u);
    for (const test::InetSocket& socket : sockets) {
      SCOPED_TRACE(socket.table + " " + socket.local + " -> " + socket.remote);
      EXPECT_EQ(socket.table, "udp");
      EXPECT_TRUE(socket.local.starts_with("127.0.0.1:"));
      EXPECT_EQ(socket.remote, sim.address);
    }
    auto hub_class = SubscriptionHub::global()->device_class(serial);
    ASSERT_TRUE(hub_class.has_value()) << hub_class.error().message();
    EXPECT_EQ(*hub_class, core::kDeviceClassHand2);

    // The disconnect returns after the bridge ended (its announcement is gone by then), well
    // within the bridge's 2 s allowance; the node token is aborted without a wait.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(manager.disconnect(c.name));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1900ms);
    EXPECT_TRUE(tokens_of(serial).alive.empty());
    EXPECT_EQ(log.has("Sent shutdown signal to DeviceBridge for '" + c.name + "'"), c.sharing)
        << log.all();
    EXPECT_FALSE(log.has("Bridge task for '" + c.name + "' did not complete within 2s timeout"));
    const auto after = manager.holdings(c.name);
    EXPECT_FALSE(after.device || after.bridge || after.node_token || after.watcher);
    EXPECT_FALSE(SubscriptionHub::global()->device_class(serial).has_value());
    EXPECT_TRUE(test::wait_until([&] { return tokens_of(serial).nodes.empty(); }, 2s, 5ms));
    EXPECT_TRUE(sim.wait_for(R"("rx":"0x06")", 2s));  // the device's session was closed
  }
}

// The direct row's clean-up task: a hand that stops answering is reported by the client, and
// the manager releases the name, its bridge and its tokens without anyone disconnecting it.
TEST(ManagerSimSharing, AHandThatStopsAnsweringIsReleasedThroughItsDisconnectEvent) {
  test::process_zenoh_namespace();
  testing::TestHome home;
  auto sim = test::start_sim("hand2", {"--sn", "SIM-REG-0003"});
  ASSERT_FALSE(sim.address.empty());
  SdkManager& manager = SdkManager::global();
  ASSERT_TRUE(manager_sharing_hooks().disconnect_event_cleanup_task);
  SdkConnectOptions options;
  options.auto_time_sync_interval_ms = std::nullopt;
  options.heartbeat_interval_ms = 100;
  options.heartbeat_miss_limit = 3;
  Capture log;
  auto device = manager.connect("fading_hand", ByAddress{sim.address}, options);
  ASSERT_TRUE(device) << device.error().message();
  ASSERT_TRUE(
      test::wait_until([&] { return tokens_of("SIM-REG-0003").alive.size() == 1; }, 10s, 10ms));

  sim.process->kill(SIGKILL);
  (void)sim.process->wait();
  ASSERT_TRUE(test::wait_until([&] { return !manager.holdings("fading_hand").device; }, 10s, 10ms))
      << log.all();
  EXPECT_TRUE(log.has("[fading_hand] Disconnect event (heartbeat timeout), cleaning up SDK state"))
      << log.all();
  EXPECT_TRUE(test::wait_until(
      [&] {
        const auto h = manager.holdings("fading_hand");
        const Tokens t = tokens_of("SIM-REG-0003");
        return !h.bridge && !h.node_token && t.alive.empty() && t.nodes.empty();
      },
      5s, 10ms))
      << log.all();
  // The hub forgets the device once the manager has let go of its name.
  EXPECT_TRUE(test::wait_until(
      [&] { return !SubscriptionHub::global()->device_class("SIM-REG-0003").has_value(); }, 5s,
      10ms));
  EXPECT_FALSE(manager.device("fading_hand").has_value());
}

}  // namespace
}  // namespace ovix::sdk
