// The broadcast scan for real: two network namespaces made by the test and joined by a veth
// pair, the simulated device listening on 0.0.0.0:50000 in one, the scan and the connect running
// on a thread that entered the other. Needs root and `ip`; skipped otherwise. No traffic ever
// touches the machine's own interfaces.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "client/manager/registry.hpp"
#include "support/process.hpp"

namespace ovix::client {
namespace {

using namespace std::chrono_literals;

std::optional<std::filesystem::path> find_ip() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return std::filesystem::path(p);
  }
  return std::nullopt;
}

/// Namespaces "<prefix>a" (10.201.0.1/24) and "<prefix>b" (10.201.0.2/24), joined by a veth
/// pair; deleted (with the pair) by the destructor, whatever happened.
class NamespacePair {
 public:
  explicit NamespacePair(std::filesystem::path ip) : ip_(std::move(ip)) {
    const std::string id = std::to_string(::getpid());
    a_ = "ovix-test-" + id + "-a";
    b_ = "ovix-test-" + id + "-b";
    const std::string va = "ovxa" + id, vb = "ovxb" + id;
    const std::vector<std::vector<std::string>> steps = {
        {"netns", "add", a_},
        {"netns", "add", b_},
        {"link", "add", va, "netns", a_, "type", "veth", "peer", "name", vb, "netns", b_},
        {"-n", a_, "addr", "add", "10.201.0.1/24", "dev", va},
        {"-n", b_, "addr", "add", "10.201.0.2/24", "dev", vb},
        {"-n", a_, "link", "set", va, "up"},
        {"-n", b_, "link", "set", vb, "up"},
        {"-n", a_, "link", "set", "lo", "up"},
        {"-n", b_, "link", "set", "lo", "up"},
    };
    for (const auto& step : steps) {
      auto r = test::run_program(ip_, step);
      if (r.exit_code != 0) {
        error_ = "ip " + step[0] + " " + step[1] + " " + step[2] + ": " + r.err;
        return;
      }
    }
  }
  ~NamespacePair() {
    for (const auto& ns : {a_, b_}) (void)test::run_program(ip_, {"netns", "del", ns});
  }
  const std::string& error() const { return error_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  const std::filesystem::path& ip() const { return ip_; }

 private:
  std::filesystem::path ip_;
  std::string a_, b_, error_;
};

/// Runs `body` on a new thread that has entered network namespace `ns`; threads it starts
/// (the scans, the connection's runtime) stay in it.
template <class F>
std::string run_in_namespace(const std::string& ns, F body) {
  std::string error;
  std::thread t([&] {
    const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      error = "cannot enter " + ns + ": " + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    body();
  });
  t.join();
  return error;
}

TEST(NetnsDiscovery, TheBroadcastScanFindsAndConnectsADeviceInAnotherNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
  auto ip = find_ip();
  if (!ip) GTEST_SKIP() << "the ip program is not installed";
  NamespacePair pair(*ip);
  if (!pair.error().empty()) GTEST_SKIP() << "cannot create network namespaces: " << pair.error();

  test::Child sim(pair.ip(), {"netns", "exec", pair.b(), (test::bin_dir() / "ovix-sim").string(),
                              "--bind", "0.0.0.0:50000", "--kind", "hand2", "--sn", "ZH2K0003"});
  auto ready = sim.read_line(10s);
  ASSERT_TRUE(ready) << "the simulated device did not start";
  EXPECT_EQ(*ready, R"({"address":"0.0.0.0:50000","sn":"ZH2K0003","kind":"hand2"})");

  DiscoveryOptions options;  // the namespace's own interfaces, the limited broadcast address
  options.serial_roots = {"/nonexistent-sys", "/nonexistent-dev"};
  options.udp_timeout = 300ms;
  std::vector<ScannedDevice> scanned;
  std::vector<DeviceInfo> discovered;
  std::optional<Result<std::vector<std::uint8_t>, ClientError>> hw;
  const std::string entered = run_in_namespace(pair.a(), [&] {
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

  const ScannedDevice want{"ZH2K0003",         "2.8.0",      "10.201.0.2:50000", std::nullopt,
                           "10.201.0.2:50000", "10.201.0.1", kHandRight,
                           core::kDeviceClassHand2, DeviceTransport::Udp};
  ASSERT_EQ(scanned.size(), 1u);
  EXPECT_EQ(scanned[0], want);
  ASSERT_EQ(discovered.size(), 1u);
  ASSERT_TRUE(hw);
  ASSERT_TRUE(*hw) << hw->error().message();
  EXPECT_EQ(**hw, (std::vector<std::uint8_t>{1, 2, 0}));
}

}  // namespace
}  // namespace ovix::client
