// Two processes and one simulated hand: the first holds it through the SDK manager and shares
// it, the second reaches it through that share.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iostream>
#include <optional>
#include <thread>

#include "client/testing/log_capture.hpp"
#include "client/zenoh/keys.hpp"
#include "client/zenoh/session_open.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "sdk/sharing/tasks.hpp"
#include "support/env.hpp"
#include "support/process.hpp"
#include "support/sim/launch.hpp"
#include "support/sim/loopback_scan.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/zenoh_namespace.hpp"

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;
using Capture = client::testing::LogCapture;

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

constexpr const char* kAddressEnv = "OVIX_TEST_SHARED_SIM_ADDRESS";
/// The holder's heartbeat interval in ms; the connect options' default when unset.
constexpr const char* kHolderHeartbeatEnv = "OVIX_TEST_SHARED_HOLDER_HEARTBEAT_MS";

std::string joined(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  return fmt::format("{}", fmt::join(keys, ","));
}

// Runs only as the child of the tests below: connects the simulator at the address it is
// given through the SDK manager with sharing on, waits until its bridge announces the device,
// prints "ready <serial> <led/brightness as hex>" and holds the device until it is killed.
TEST(SdkSharingChild, DISABLED_HoldsAndSharesTheDevice) {
  const char* address = std::getenv(kAddressEnv);
  ASSERT_NE(address, nullptr) << "runs only as the child of a sharing test";
  SdkConnectOptions options;
  // The simulator keeps a dead holder's session for its heartbeat interval times its miss
  // limit: 3 s at the defaults, 600 ms at the 200 ms that most tests here give.
  if (const char* heartbeat = std::getenv(kHolderHeartbeatEnv)) {
    options.heartbeat_interval_ms = static_cast<std::uint16_t>(std::stoi(heartbeat));
  }
  auto device = SdkManager::global().connect("holder", ByAddress{address}, options);
  ASSERT_TRUE(device.has_value()) << device.error().message();
  auto led = device->connection()->get_resource_raw("led/brightness");
  ASSERT_TRUE(led.has_value()) << led.error().message();
  auto shared = client::zenoh::get_shared_zenoh_session();
  ASSERT_TRUE(shared.has_value());
  const std::string key =
      client::zenoh::alive_key(client::zenoh::device_key_id(device->serial_number()));
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto keys = (*shared)->liveliness_get(key);
        return keys && !keys->empty();
      },
      10s, 10ms));
  std::cout << "ready " << device->serial_number() << " " << hex(*led) << std::endl;
  // From here on, every change of the device's node tokens as this process sees them.
  const std::string nodes =
      client::zenoh::node_wildcard_key(client::zenoh::device_key_id(device->serial_number()));
  std::string last;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    auto keys = (*shared)->liveliness_get(nodes);
    const std::string now = keys ? joined(*keys) : "error " + keys.error();
    if (now != last) std::cout << "nodes " << now << std::endl;
    last = now;
    std::this_thread::sleep_for(10ms);
  }
}

constexpr const char* kSerialEnv = "OVIX_TEST_SHARED_SIM_SERIAL";

// Runs only as the child of the tests below: finds the simulator on loopback, connects it by
// serial number (through the holder's share, since the holder has the device), prints
// "attached" and holds the connection until it is killed.
TEST(SdkSharingChild, DISABLED_AttachesThroughTheShare) {
  const char* address = std::getenv(kAddressEnv);
  const char* serial = std::getenv(kSerialEnv);
  ASSERT_TRUE(address != nullptr && serial != nullptr)
      << "runs only as the child of a sharing test";
  SdkManager& manager = SdkManager::global();
  auto scanned = manager.scan(255, test::loopback_scan(address));
  ASSERT_TRUE(scanned.has_value()) << scanned.error().message();
  auto device = manager.connect("second", BySerialNumber{serial});
  ASSERT_TRUE(device.has_value()) << device.error().message();
  ASSERT_TRUE(device->connection()->is_zenoh_backend());
  std::cout << "attached" << std::endl;
  std::this_thread::sleep_for(60s);
}

class SdkSharingE2e : public ::testing::Test {
 protected:
  SdkSharingE2e() : env_({{"HOME", home_.path().string()}}) {
    test::process_zenoh_namespace();
    sim_ = test::start_sim("hand2", {"--sn", "SIM-HAND-0077"});
  }

  /// Starts the holding process, with heartbeats `heartbeat_ms` apart (0: the default
  /// interval); false when it did not get to share the device.
  bool start_holder(unsigned heartbeat_ms = 200) {
    holder_ = start_child("DISABLED_HoldsAndSharesTheDevice",
                          heartbeat_ms == 0 ? "" : std::to_string(heartbeat_ms));
    while (auto line = holder_->read_line(20s)) {
      if (line->starts_with("ready ")) {
        const auto space = line->find(' ', 6);
        serial_ = line->substr(6, space - 6);
        led_ = line->substr(space + 1);
        return true;
      }
    }
    return false;
  }

  client::DiscoveryOptions loopback_scan() const { return test::loopback_scan(sim_.address); }

  /// This test program re-run as the child test `name`, in this test's namespace and home.
  std::unique_ptr<test::Child> start_child(const std::string& name,
                                           const std::string& heartbeat_ms = "") {
    test::RunOptions o;
    o.env = test::zenoh_namespace_env();
    o.env.insert({{"HOME", home_.path().string()},
                  {"OVIX_TELEMETRY_NO_UPLOAD", "1"},
                  {"OVIX_NO_UPDATE_CHECK", "1"},
                  {kAddressEnv, sim_.address},
                  {kSerialEnv, serial_}});
    if (!heartbeat_ms.empty()) o.env.insert({kHolderHeartbeatEnv, heartbeat_ms});
    return std::make_unique<test::Child>(
        "/proc/self/exe",
        std::vector<std::string>{"--gtest_filter=SdkSharingChild." + name,
                                 "--gtest_also_run_disabled_tests"},
        o);
  }

  /// Reads the holder's lines until it reports the node tokens `expected` (sorted, joined by
  /// ','), within `within`.
  bool holder_reports_nodes(const std::string& expected,
                            std::chrono::steady_clock::duration within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto line = holder_->read_line(left);
      if (!line) return false;
      if (*line == "nodes " + expected) return true;
    }
  }
  static std::string key_of_node(const std::string& key, std::uint32_t n) {
    return client::zenoh::node_key(key, n);
  }

  test::TempDir home_;
  test::ScopedEnv env_;
  test::SimDevice sim_;
  std::unique_ptr<test::Child> holder_;
  std::string serial_;
  std::string led_;  ///< what the holder read directly
};

TEST_F(SdkSharingE2e, ASecondProcessAttachesThroughTheShareReadsAndIsRefusedAWrite) {
  ASSERT_FALSE(sim_.address.empty());
  ASSERT_TRUE(start_holder());
  EXPECT_EQ(serial_, "SIM-HAND-0077");
  SdkManager& manager = SdkManager::global();

  // By address there is no way around the device's refusal of a second session: an address
  // names one way to the device, and its failure is the answer (no Zenoh attempt).
  {
    Capture by_address;
    auto direct = manager.connect("second", ByAddress{sim_.address});
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error().kind(), SdkError::Kind::SessionAlreadyExists)
        << direct.error().message();
    const auto messages = by_address.messages();
    EXPECT_TRUE(std::none_of(messages.begin(), messages.end(), [](const std::string& m) {
      return m.find("trying Zenoh") != std::string::npos;
    })) << by_address.all();
    EXPECT_FALSE(manager.device("second").has_value());
  }

  // By serial number: the scan (on loopback only) finds the device at its address, the direct
  // connect is refused, and the connect falls back to the holder's share.
  auto scanned = manager.scan(255, loopback_scan());
  ASSERT_TRUE(scanned.has_value()) << scanned.error().message();
  ASSERT_EQ(scanned->size(), 1u);
  EXPECT_EQ((*scanned)[0].address, sim_.address);
  Capture log;
  auto shared = manager.connect("second", BySerialNumber{serial_});
  ASSERT_TRUE(shared.has_value()) << shared.error().message();
  EXPECT_EQ(shared->serial_number(), serial_);
  EXPECT_TRUE(log.has("Direct connect failed for 'second', trying Zenoh (sn: SIM-HAND-0077)..."))
      << log.all();
  EXPECT_TRUE(shared->connection()->is_zenoh_backend());
  EXPECT_EQ(shared->device_type(), core::kDeviceClassHand2);
  auto led = shared->connection()->get_resource_raw("led/brightness");
  ASSERT_TRUE(led.has_value()) << led.error().message();
  EXPECT_EQ(hex(*led), led_);
  const std::vector<std::uint8_t> one = {1};
  auto set = shared->connection()->set_resource_raw("led/brightness", one);
  ASSERT_FALSE(set.has_value());
  EXPECT_NE(
      set.error().message().find("direct_only: device is already controlled by another process"),
      std::string::npos)
      << set.error().message();

  EXPECT_TRUE(manager.disconnect("second").has_value());
  EXPECT_FALSE(manager.device("second").has_value());
}

TEST_F(SdkSharingE2e, KillingTheSecondProcessLeavesNoTokenOfItBehind) {
  ASSERT_FALSE(sim_.address.empty());
  ASSERT_TRUE(start_holder());
  const std::string key = client::zenoh::device_key_id(serial_);
  const std::string holder_node = key_of_node(key, 1);
  const std::string second_node = key_of_node(key, 2);
  auto second = start_child("DISABLED_AttachesThroughTheShare");
  bool attached = false;
  while (auto line = second->read_line(30s)) {
    if (*line == "attached") {
      attached = true;
      break;
    }
  }
  ASSERT_TRUE(attached);

  // This process is the third: it holds no token of the device itself.
  auto session = client::zenoh::get_shared_zenoh_session();
  ASSERT_TRUE(session.has_value());
  const auto nodes_seen_here = [&] {
    auto keys = (*session)->liveliness_get(client::zenoh::node_wildcard_key(key));
    return keys ? joined(*keys) : "error " + keys.error();
  };
  ASSERT_TRUE(test::wait_until([&] { return nodes_seen_here() == holder_node + "," + second_node; },
                               5s, 10ms))
      << nodes_seen_here();
  ASSERT_TRUE(holder_reports_nodes(holder_node + "," + second_node, 5s));

  second->kill(SIGKILL);
  (void)second->wait();
  const auto killed = std::chrono::steady_clock::now();
  // The lease of the connect options both children used (the defaults).
  const SdkConnectOptions defaults;
  const auto lease = std::chrono::milliseconds(std::uint64_t{defaults.zenoh_lease_interval_ms} *
                                               defaults.zenoh_lease_multiplier);
  EXPECT_TRUE(test::wait_until([&] { return nodes_seen_here() == holder_node; }, lease, 5ms))
      << nodes_seen_here();
  EXPECT_TRUE(
      holder_reports_nodes(holder_node, lease - (std::chrono::steady_clock::now() - killed)));
  // The holder still shares the device.
  auto alive = (*session)->liveliness_get(client::zenoh::alive_key(key));
  ASSERT_TRUE(alive.has_value());
  EXPECT_EQ(alive->size(), 1u);
}

}  // namespace
}  // namespace ovix::sdk

namespace ovix::sdk {
namespace {

/// The holder's heartbeat interval (0: the default, 1000 ms, so the simulator keeps its dead
/// session 3 s, as long as the share's disconnect grace).
class SdkSharingTakeover : public SdkSharingE2e, public ::testing::WithParamInterface<unsigned> {};

TEST_P(SdkSharingTakeover, WhenTheHolderIsKilledTheAttachedProcessTakesTheDeviceOver) {
  ASSERT_FALSE(sim_.address.empty());
  ASSERT_TRUE(start_holder(GetParam()));
  SdkManager& manager = SdkManager::global();
  auto scanned = manager.scan(255, loopback_scan());
  ASSERT_TRUE(scanned.has_value()) << scanned.error().message();
  ASSERT_EQ(scanned->size(), 1u);  // the reconnect after the takeover finds the address here
  ASSERT_EQ((*scanned)[0].address, sim_.address);
  auto shared = manager.connect("taker", BySerialNumber{serial_});
  ASSERT_TRUE(shared.has_value()) << shared.error().message();
  ASSERT_TRUE(shared->connection()->is_zenoh_backend());
  const auto grace = std::chrono::milliseconds(shared->connection()->heartbeat_timeout_ms());
  EXPECT_EQ(grace, 3000ms);

  // The holder dies without a word: its tokens go, and this process, the only one left, waits
  // the share's disconnect grace (the device still holds the dead session meanwhile), then
  // connects directly and shares the device.
  Capture log;
  holder_->kill(SIGKILL);
  holder_->wait();
  const std::string key = client::zenoh::device_key_id(serial_);
  auto session = client::zenoh::get_shared_zenoh_session();
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto device = manager.device("taker");
        if (!device || device->connection()->is_zenoh_backend()) return false;
        auto alive = (*session)->liveliness_get(client::zenoh::alive_key(key));
        return alive && !alive->empty() && log.has("[taker] Takeover succeeded (priority=2)");
      },
      20s, 20ms))
      << log.all();
  // Timed from when the bridge logged its end, not from when this loop saw the line: a loop
  // that looks late under load would shorten the wait it measures.
  const auto down = log.first_logged("Bridge down: device " + key);
  ASSERT_TRUE(down.has_value()) << log.all();
  // The takeover's longest wait (one process, rank 0, the largest jitter), then one connect.
  const auto owned_after = std::chrono::steady_clock::now() - *down;
  EXPECT_GE(owned_after, grace + 1000ms) << log.all();
  EXPECT_LT(owned_after, sharing::takeover_wait(0, grace, 499ms) + 2500ms) << log.all();
  for (const std::string& m : log.messages()) {
    std::string lower = m;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(lower.find("session already exists"), std::string::npos) << m;
  }
  auto led = manager.device("taker")->connection()->get_resource_raw("led/brightness");
  ASSERT_TRUE(led.has_value()) << led.error().message();
  EXPECT_EQ(hex(*led), led_);

  // Released, it leaves neither its alive token nor its node token behind.
  const std::size_t before_release = log.lines().size();
  EXPECT_TRUE(manager.disconnect("taker").has_value());
  EXPECT_TRUE(test::wait_until(
      [&] {
        auto alive = (*session)->liveliness_get(client::zenoh::alive_key(key));
        auto nodes = (*session)->liveliness_get(client::zenoh::node_wildcard_key(key));
        return alive && alive->empty() && nodes && nodes->empty();
      },
      5s, 20ms));
  // The direct connection's diagnostics task reads the environment the fixture restores at
  // its end: the test ends once the task has.
  EXPECT_TRUE(test::wait_until(
      [&] {
        const auto lines = log.lines();
        return std::any_of(
            lines.begin() + static_cast<std::ptrdiff_t>(before_release), lines.end(),
            [&](const auto& l) { return l.message == serial_ + " diagnostics stopped"; });
      },
      5s, 20ms))
      << log.all();
}

INSTANTIATE_TEST_SUITE_P(HolderHeartbeats, SdkSharingTakeover, ::testing::Values(0u, 200u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                           return info.param == 0 ? std::string("Defaults")
                                                  : "Every" + std::to_string(info.param) + "ms";
                         });

}  // namespace
}  // namespace ovix::sdk
