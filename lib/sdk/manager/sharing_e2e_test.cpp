// Two processes and one simulated hand: the first holds it through the SDK manager and shares
// it, the second reaches it through that share.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "client/testing/log_capture.hpp"
#include "client/zenoh/keys.hpp"
#include "client/zenoh/session_open.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "support/env.hpp"
#include "support/process.hpp"
#include "support/sim/launch.hpp"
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

// Runs only as the child of the tests below: connects the simulator at the address it is
// given through the SDK manager with sharing on, waits until its bridge announces the device,
// prints "ready <serial> <led/brightness as hex>" and holds the device until it is killed.
TEST(SdkSharingChild, DISABLED_HoldsAndSharesTheDevice) {
  const char* address = std::getenv(kAddressEnv);
  ASSERT_NE(address, nullptr) << "runs only as the child of a sharing test";
  SdkConnectOptions options;
  options.heartbeat_interval_ms = 200;  // the simulator keeps a dead holder's session 600 ms
  auto device = SdkManager::global().connect("holder", ByAddress{address}, options);
  ASSERT_TRUE(device.has_value()) << device.error().message();
  auto led = device->connection()->get_resource_raw("led/brightness");
  ASSERT_TRUE(led.has_value()) << led.error().message();
  auto shared = client::zenoh::get_shared_zenoh_session();
  ASSERT_TRUE(shared.has_value());
  const std::string key = client::zenoh::alive_key(client::zenoh::device_key_id(device->serial_number()));
  ASSERT_TRUE(test::wait_until([&] {
    auto keys = (*shared)->liveliness_get(key);
    return keys && !keys->empty();
  }, 10s, 10ms));
  std::cout << "ready " << device->serial_number() << " " << hex(*led) << std::endl;
  std::this_thread::sleep_for(60s);
}

class SdkSharingE2e : public ::testing::Test {
 protected:
  SdkSharingE2e() : env_({{"HOME", home_.path().string()}}) {
    test::process_zenoh_namespace();
    sim_ = test::start_sim("hand2", {"--sn", "SIM-HAND-0077"});
  }

  /// Starts the holding process; false when it did not get to share the device.
  bool start_holder() {
    test::RunOptions o;
    o.env = test::zenoh_namespace_env();
    o.env.insert({{"HOME", home_.path().string()},
                  {"OVIX_TELEMETRY_NO_UPLOAD", "1"},
                  {"OVIX_NO_UPDATE_CHECK", "1"},
                  {kAddressEnv, sim_.address}});
    holder_ = std::make_unique<test::Child>(
        "/proc/self/exe",
        std::vector<std::string>{"--gtest_filter=SdkSharingChild.DISABLED_HoldsAndSharesTheDevice",
                                 "--gtest_also_run_disabled_tests"},
        o);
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

  /// Where a scan looks: the simulator's own address on loopback, no broadcast, no serial port.
  client::DiscoveryOptions loopback_scan() const {
    client::DiscoveryOptions where;
    where.interfaces = std::vector<std::pair<std::string, std::string>>{{"lo", "127.0.0.1"}};
    where.broadcast_target = "127.0.0.1";
    where.port = static_cast<std::uint16_t>(std::stoi(sim_.address.substr(sim_.address.rfind(':') + 1)));
    where.udp_timeout = 1000ms;  // a loaded machine can hold the simulator's answer a while
    where.serial_roots = {"/nonexistent-sys", "/nonexistent-dev"};
    return where;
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

  // By address there is no way around the device's refusal of a second session.
  auto direct = manager.connect("second", ByAddress{sim_.address});
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().kind(), SdkError::Kind::SessionAlreadyExists) << direct.error().message();
  EXPECT_FALSE(manager.device("second").has_value());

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
  EXPECT_NE(set.error().message().find("direct_only: device is already controlled by another process"),
            std::string::npos)
      << set.error().message();

  EXPECT_TRUE(manager.disconnect("second").has_value());
  EXPECT_FALSE(manager.device("second").has_value());
}

}  // namespace
}  // namespace ovix::sdk

namespace ovix::sdk {
namespace {

TEST_F(SdkSharingE2e, WhenTheHolderIsKilledTheAttachedProcessTakesTheDeviceOver) {
  ASSERT_FALSE(sim_.address.empty());
  ASSERT_TRUE(start_holder());
  SdkManager& manager = SdkManager::global();
  auto scanned = manager.scan(255, loopback_scan());
  ASSERT_TRUE(scanned.has_value()) << scanned.error().message();
  ASSERT_EQ(scanned->size(), 1u);  // the reconnect after the takeover finds the address here
  ASSERT_EQ((*scanned)[0].address, sim_.address);
  auto shared = manager.connect("taker", BySerialNumber{serial_});
  ASSERT_TRUE(shared.has_value()) << shared.error().message();
  ASSERT_TRUE(shared->connection()->is_zenoh_backend());

  // The holder dies without a word: its tokens go, the device's session runs out (600 ms of
  // heartbeats), and this process, the only one left, connects directly and shares it.
  Capture log;
  holder_->kill(SIGKILL);
  holder_->wait();
  const auto killed = std::chrono::steady_clock::now();
  const std::string key = client::zenoh::device_key_id(serial_);
  auto session = client::zenoh::get_shared_zenoh_session();
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(test::wait_until([&] {
    auto device = manager.device("taker");
    if (!device || device->connection()->is_zenoh_backend()) return false;
    auto alive = (*session)->liveliness_get(client::zenoh::alive_key(key));
    return alive && !alive->empty() && log.has("[taker] Takeover succeeded (priority=2)");
  }, 10s, 20ms)) << log.all();
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 6s);
  auto led = manager.device("taker")->connection()->get_resource_raw("led/brightness");
  ASSERT_TRUE(led.has_value()) << led.error().message();
  EXPECT_EQ(hex(*led), led_);

  // Released, it leaves neither its alive token nor its node token behind.
  EXPECT_TRUE(manager.disconnect("taker").has_value());
  EXPECT_TRUE(test::wait_until([&] {
    auto alive = (*session)->liveliness_get(client::zenoh::alive_key(key));
    auto nodes = (*session)->liveliness_get(client::zenoh::node_wildcard_key(key));
    return alive && alive->empty() && nodes && nodes->empty();
  }, 5s, 20ms));
}

}  // namespace
}  // namespace ovix::sdk
