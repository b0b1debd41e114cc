// The broadcast scan for real: two network namespaces made by the test and joined by a veth
// pair, the simulated device listening on 0.0.0.0:50000 in one, the scan and the connect running
// on a thread that entered the other. Needs `ip` and a way to create network namespaces
// (test::enable_network_namespaces); skipped otherwise. No traffic ever touches the machine's
// own interfaces.

#include "support/netns.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "client/manager/registry.hpp"
#include "client/runtime.hpp"
#include "support/process.hpp"

namespace ovix::client {
namespace {

using namespace std::chrono_literals;

TEST(NetnsDiscovery, TheBroadcastScanFindsAndConnectsADeviceInAnotherNamespace) {
  std::string why;
  const auto made = test::namespace_pair_for_test("10.201.0", why);
  if (!made) GTEST_SKIP() << why;
  test::NamespacePair& pair = *made;

  test::Child sim(pair.ip(), {"netns", "exec", pair.b(), (test::bin_dir() / "ovix-sim").string(),
                              "--bind", "0.0.0.0:50000", "--kind", "hand2", "--sn", "ZH2K0003"});
  auto ready = sim.read_line(10s);
  ASSERT_TRUE(ready) << "the simulated device did not start";
  EXPECT_EQ(*ready, R"({"address":"0.0.0.0:50000","sn":"ZH2K0003","kind":"hand2"})");

  DiscoveryOptions options;  // the namespace's own interfaces, the limited broadcast address
  options.serial_roots = {"/nonexistent-sys", "/nonexistent-dev"};
  options.udp_timeout = 1s;  // the window for the one reply, long enough on a loaded machine
  std::vector<ScannedDevice> scanned;
  std::vector<DeviceInfo> discovered;
  std::optional<Result<std::vector<std::uint8_t>, ClientError>> hw;
  // The process-wide runtime, which runs the scan's I/O, starts out here: its workers are not in
  // the namespace, so the scan's sockets must be made on the thread that entered it.
  (void)fallback_runtime();
  const std::string entered = test::run_in_namespace(pair.a(), [&] {
    scanned = ClientManager::scan(options);
    discovered = discover_devices(options);
    if (discovered.size() != 1) return;
    DeviceRegistry registry;
    ConnectOptions fast;
    fast.auto_time_sync_interval = std::nullopt;
    auto m = registry.connect_discovered("hand", "ZH2K0003", discovered[0], fast);
    if (!m) {
      hw = fail(m.error());
      return;
    }
    hw = (*m)->get_resource_raw("hw_version");
    (void)registry.disconnect_device("hand", 0);
  });
  ASSERT_TRUE(entered.empty()) << entered;

  const ScannedDevice want{
      "ZH2K0003",   "2.8.0",    "10.201.0.2:50000",      std::nullopt,        "10.201.0.2:50000",
      "10.201.0.1", kHandRight, core::kDeviceClassHand2, DeviceTransport::Udp};
  ASSERT_EQ(scanned.size(), 1u);
  EXPECT_EQ(scanned[0], want);
  ASSERT_EQ(discovered.size(), 1u);
  ASSERT_TRUE(hw);
  ASSERT_TRUE(*hw) << hw->error().message();
  EXPECT_EQ(**hw, (std::vector<std::uint8_t>{1, 2, 0}));
}

}  // namespace
}  // namespace ovix::client
