// The client scan: records built from discovery, the Zenoh merge, and a scan of the simulated
// device on loopback (the probe's target is the simulator's own address, never a broadcast).

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "client/manager/registry.hpp"
#include "client/testing/log_capture.hpp"
#include "client/zenoh/keys.hpp"
#include "client/zenoh/session_config.hpp"
#include "client/zenoh/session_open.hpp"
#include "support/sim/launch.hpp"
#include "support/wait.hpp"
#include "support/zenoh_namespace.hpp"

namespace ovix::client {
namespace {

using namespace std::chrono_literals;

DeviceInfo info(std::string address, DeviceTransport transport) {
  DeviceInfo d;
  d.address = std::move(address);
  d.transport = transport;
  return d;
}

TEST(ScannedDevice, FromDiscoveredRecords) {
  DeviceInfo udp = info("10.0.0.7:50001", DeviceTransport::Udp);
  udp.serial_number = "ZH2K0042";
  udp.firmware_version = "2.8.1";
  udp.local_ip = "10.0.0.2";
  udp.device_type = 2;
  udp.handedness = kHandLeft;  // reported: wins over the serial number's 'K'
  ScannedDevice want{"ZH2K0042",          "2.8.1",    "10.0.0.7:50001", std::nullopt,
                     "10.0.0.7:50001",    "10.0.0.2", kHandLeft,        2,
                     DeviceTransport::Udp};
  EXPECT_EQ(scanned_device_from_info(udp), want);

  DeviceInfo usb = info("/dev/ttyACM0", DeviceTransport::Usb);
  usb.serial_number = "ZG1E0001";
  usb.device_type = 1;  // glove: 'E' is the left hand
  want = {"ZG1E0001", "", "/dev/ttyACM0",      "/dev/ttyACM0", std::nullopt, std::nullopt,
          kHandLeft,  1,  DeviceTransport::Usb};
  EXPECT_EQ(scanned_device_from_info(usb), want);

  DeviceInfo zenoh = info("zenoh://dev_1", DeviceTransport::Zenoh);
  zenoh.serial_number = "ZH2K0007";
  zenoh.device_type = 9;  // no such kind
  want = {"ZH2K0007", "", "zenoh://dev_1",       std::nullopt, "zenoh://dev_1", std::nullopt,
          kHandRight, 0,  DeviceTransport::Zenoh};
  EXPECT_EQ(scanned_device_from_info(zenoh), want);

  DeviceInfo native = info("native", DeviceTransport::Native);
  native.device_type = 3;
  want = {"",           "",           "native", std::nullopt,           std::nullopt,
          std::nullopt, kHandUnknown, 3,        DeviceTransport::Native};
  EXPECT_EQ(scanned_device_from_info(native), want);
}

ScannedDevice named(std::string sn, DeviceTransport transport = DeviceTransport::Zenoh) {
  ScannedDevice d;
  d.serial_number = std::move(sn);
  d.address = "zenoh://" + d.serial_number;
  d.transport = transport;
  return d;
}

TEST(ScannedDevice, ZenohRecordsJoinWhenDiscoveryDidNotListThem) {
  struct Row {
    const char* name;
    std::vector<std::string> direct;
    std::vector<std::string> zenoh;
    std::vector<std::string> merged;
  };
  const Row rows[] = {
      {"dot read as underscore", {"ZH2J.0001"}, {"ZH2J_0001"}, {"ZH2J.0001"}},
      {"underscore in both", {"ZH2J_0001"}, {"ZH2J.0001"}, {"ZH2J_0001"}},
      {"new devices appended in order", {"A"}, {"C", "B"}, {"A", "C", "B"}},
      {"zenoh duplicates among themselves stay", {}, {"B", "B"}, {"B", "B"}},
      {"letter case matters", {"zh2j0001"}, {"ZH2J0001"}, {"zh2j0001", "ZH2J0001"}},
  };
  for (const Row& row : rows) {
    std::vector<ScannedDevice> direct, zenoh;
    for (const auto& sn : row.direct) direct.push_back(named(sn, DeviceTransport::Udp));
    for (const auto& sn : row.zenoh) zenoh.push_back(named(sn));
    auto merged = merge_scanned_devices(direct, zenoh);
    std::vector<std::string> got;
    for (const auto& d : merged) got.push_back(d.serial_number);
    EXPECT_EQ(got, row.merged) << row.name;
    for (std::size_t i = 0; i < row.direct.size() && i < merged.size(); ++i) {
      EXPECT_EQ(merged[i].transport, DeviceTransport::Udp) << row.name;
    }
  }
}

TEST(ClientScan, FindsTheSimulatedDeviceOnLoopback) {
  auto sim = test::start_sim("glove", {"--sn", "ZG1F0009", "--fw", "2.9.3"});
  ASSERT_FALSE(sim.address.empty());
  const auto port =
      static_cast<std::uint16_t>(std::stoi(sim.address.substr(sim.address.rfind(':') + 1)));
  testing::LogCapture log;
  DiscoveryOptions o;
  o.interfaces = {{{"lo", "127.0.0.1"}}};
  o.broadcast_target = "127.0.0.1";  // the probe goes to the simulator only
  o.port = port;
  o.udp_timeout = 1s;  // the window for the one reply, long enough on a loaded machine
  o.serial_roots = {"/nonexistent-sys", "/nonexistent-dev"};
  auto found = ClientManager::scan(o);
  ASSERT_EQ(found.size(), 1u);
  const ScannedDevice want{"ZG1F0009",          "2.9.3",     sim.address, std::nullopt,
                           sim.address,         "127.0.0.1", kHandRight,  core::kDeviceClassGlove,
                           DeviceTransport::Udp};
  EXPECT_EQ(found[0], want);
  EXPECT_TRUE(log.has("Zenoh scan: found 0 device(s)")) << log.all();
}

// Shared devices are listed once each although discovery's Zenoh leg and the client's own
// both see them: discovery's record (named by the key) is kept, the client's adds nothing.
TEST(ClientScan, EachSharedDeviceIsListedOnce) {
  test::process_zenoh_namespace();
  auto config = zenoh::base_zenoh_config();
  ASSERT_TRUE(config.has_value());
  auto other = zenoh::open_zenoh_session(*config);  // another process's session
  ASSERT_TRUE(other.has_value());
  std::vector<::ovix::zenoh::Declared> held;
  const std::pair<std::string, std::string> devices[] = {
      {"AB_1", R"({"serial_number":"AB.1","resources":[]})"},
      {"CD_2", "not json"},
      {"EF_3", R"({"serial_number":""})"},
  };
  for (const auto& [key, reply] : devices) {
    held.push_back(std::move((*other)->declare_token(zenoh::alive_key(key)).value()));
    held.push_back(std::move(
        (*other)
            ->declare_queryable(zenoh::capability_key(key),
                                [reply = reply](std::shared_ptr<::ovix::zenoh::IncomingQuery> q) {
                                  q->reply(q->key(), reply);
                                })
            .value()));
  }
  auto shared = zenoh::get_shared_zenoh_session();
  ASSERT_TRUE(shared.has_value());
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto keys = (*shared)->liveliness_get(zenoh::kAllAliveKeys);
        return keys && keys->size() == 3;
      },
      5s, 10ms));

  DiscoveryOptions o;
  o.interfaces = std::vector<std::pair<std::string, std::string>>{};
  o.serial_roots = {"/nonexistent-sys", "/nonexistent-dev"};
  std::vector<std::pair<std::string, std::string>> got;  // (serial, address)
  for (const ScannedDevice& d : ClientManager::scan(o)) {
    EXPECT_EQ(d.transport, DeviceTransport::Zenoh);
    got.emplace_back(d.serial_number, d.address);
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, std::string>>{
                {"AB_1", "zenoh://AB_1"}, {"CD_2", "zenoh://CD_2"}, {"EF_3", "zenoh://EF_3"}}));
}

// Looking for one device with an end, the client's own Zenoh scan ends by it too: shared
// devices whose capability never comes (each read waits its second), comes after a read's
// wait, or whose session is gone cost the scan no more than the time left; a wanted device that
// discovery listed needs no scan of its own.
TEST(ClientScan, AScanWithAnEndEndsByItPastTheSharedDevices) {
  test::process_zenoh_namespace();
  auto config = zenoh::base_zenoh_config();
  ASSERT_TRUE(config.has_value());
  enum class Peer { Silent, Late, Gone };
  for (const Peer peer : {Peer::Silent, Peer::Late, Peer::Gone}) {
    SCOPED_TRACE(peer == Peer::Silent ? "silent" : peer == Peer::Late ? "late" : "gone");
    testing::LogCapture log;
    auto other = zenoh::open_zenoh_session(*config);  // another process's session
    ASSERT_TRUE(other.has_value());
    std::mutex mu;
    std::vector<std::shared_ptr<::ovix::zenoh::IncomingQuery>> unanswered;
    std::vector<std::thread> answering;
    std::vector<::ovix::zenoh::Declared> held;
    const std::vector<std::string> keys = {"SL_1", "SL_2", "SL_3", "SL_4"};
    for (const std::string& key : keys) {
      held.push_back(std::move((*other)->declare_token(zenoh::alive_key(key)).value()));
      held.push_back(std::move(
          (*other)
              ->declare_queryable(zenoh::capability_key(key),
                                  [&, peer](std::shared_ptr<::ovix::zenoh::IncomingQuery> q) {
                                    std::lock_guard lock(mu);
                                    if (peer == Peer::Late) {
                                      answering.emplace_back([q] {
                                        std::this_thread::sleep_for(1500ms);
                                        q->reply(q->key(), R"({"serial_number":"LATE"})");
                                      });
                                    } else {
                                      unanswered.push_back(std::move(q));
                                    }
                                  })
              .value()));
    }
    auto shared = zenoh::get_shared_zenoh_session();
    ASSERT_TRUE(shared.has_value());
    const std::size_t alive = peer == Peer::Gone ? 0 : keys.size();
    if (peer == Peer::Gone) {
      held.clear();
      (*other)->close();
    }
    ASSERT_TRUE(test::wait_until(
        [&] {
          auto listed = (*shared)->liveliness_get(zenoh::kAllAliveKeys);
          return listed && listed->size() == alive;
        },
        5s, 10ms));

    DiscoveryOptions o;
    o.interfaces = std::vector<std::pair<std::string, std::string>>{};
    o.serial_roots = {"/nonexistent-sys", "/nonexistent-dev"};
    o.wanted_serial = "S9";
    const auto started = std::chrono::steady_clock::now();
    o.ends_by = started + 400ms;
    const auto found = ClientManager::scan(o);
    // Room for a busy machine; the four silent reads alone take four seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << log.all();
    EXPECT_EQ(found.size(), alive);

    // The device wanted is one discovery listed: no capability is asked for.
    if (peer == Peer::Silent) {
      ASSERT_TRUE(test::wait_until([] { return !internal::zenoh_scan_in_flight(); }, 10s, 5ms));
      const std::size_t asked = [&] {
        std::lock_guard lock(mu);
        return unanswered.size();
      }();
      o.wanted_serial = "SL.2";
      o.ends_by.reset();
      const auto listed = ClientManager::scan(o);
      EXPECT_EQ(listed.size(), keys.size());
      std::lock_guard lock(mu);
      EXPECT_EQ(unanswered.size(), asked) << "a capability was asked for";
    }
    ASSERT_TRUE(test::wait_until([] { return !internal::zenoh_scan_in_flight(); }, 10s, 5ms));
    for (std::thread& t : answering) t.join();
    std::lock_guard lock(mu);
    unanswered.clear();
  }
}

TEST(ClientScan, NothingAnswersGivesAnEmptyList) {
  DiscoveryOptions o;
  o.interfaces = std::vector<std::pair<std::string, std::string>>{};
  o.serial_roots = {"/nonexistent-sys", "/nonexistent-dev"};
  EXPECT_TRUE(ClientManager::scan(o).empty());
}

}  // namespace
}  // namespace ovix::client
