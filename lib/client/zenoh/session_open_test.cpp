#include "client/zenoh/session_open.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include "base/log/log.hpp"
#include "client/runtime.hpp"
#include "client/zenoh/keys.hpp"
#include "client/zenoh/scan.hpp"
#include "client/zenoh/session_config.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/zenoh_namespace.hpp"

namespace ovix::client::zenoh {
namespace {

using namespace std::chrono_literals;

/// The tests meet only the sessions of this test process's own namespace.
class SessionOpenTest : public ::testing::Test {
 protected:
  SessionOpenTest() { test::process_zenoh_namespace(); }

  SessionHandle serve_device(const std::string& device) {
    auto config = base_zenoh_config();
    EXPECT_TRUE(config.has_value());
    auto s = open_zenoh_session(*config);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    if (!s) return nullptr;
    auto token = (*s)->declare_token(alive_key(device));
    EXPECT_TRUE(token.has_value());
    tokens_.push_back(std::move(*token));
    return *s;
  }

  test::WarningCapture log_;
  std::vector<::ovix::zenoh::Declared> tokens_;
};

TEST_F(SessionOpenTest, AutoAttachesWhenAnotherProcessServesTheDevice) {
  auto server = serve_device("AB_12_3");
  ASSERT_TRUE(server);
  ZenohSessionRequest request{std::nullopt, "tcp/0.0.0.0:0", {"udp/192.0.2.1:7447"}, "AB_12_3"};
  auto setup = setup_device_zenoh_session(request);
  ASSERT_TRUE(setup.has_value()) << setup.error().message();
  EXPECT_TRUE(setup->client_attach);
  EXPECT_EQ(setup->session->liveliness_get(alive_key("AB_12_3")).value().size(), 1u);
}

TEST_F(SessionOpenTest, AutoWithNobodyServingAndNoDeviceEndpointIsAPeer) {
  auto server = serve_device("OTHER");
  ZenohSessionRequest request{std::nullopt, "tcp/0.0.0.0:0", {}, "AB_12_3"};
  auto setup = setup_device_zenoh_session(request);
  ASSERT_TRUE(setup.has_value()) << setup.error().message();
  EXPECT_TRUE(setup->client_attach);
}

TEST_F(SessionOpenTest, RouterServesTheDeviceOrFallsBackWithoutListen) {
  // The device's own endpoint: a session listening under a name in the group folder.
  ::ovix::zenoh::Config device_config;
  ASSERT_TRUE(device_config.insert_json5("listen/endpoints", R"(["unix/device-1"])"));
  ASSERT_TRUE(device_config.insert_json5("scouting/multicast/enabled", "false"));
  const std::string group = *scouting_address_override();
  ASSERT_TRUE(device_config.insert_json5("scouting/multicast/address", "\"" + group + "\""));
  auto device = ::ovix::zenoh::Session::open(device_config);
  ASSERT_TRUE(device.has_value()) << device.error();

  ZenohSessionRequest request{
      std::nullopt, "tcp/0.0.0.0:0", {"unix/device-1"}, "D1", ZenohSessionRole::Router};
  auto router = setup_device_zenoh_session(request);
  ASSERT_TRUE(router.has_value()) << router.error().message();
  EXPECT_FALSE(router->client_attach);
  EXPECT_TRUE(log_.messages().empty());

  // A listen name another session holds: the router goes on without listening.
  request.listen_endpoint = "unix/device-1";
  auto degraded = setup_device_zenoh_session(request);
  ASSERT_TRUE(degraded.has_value()) << degraded.error().message();
  EXPECT_FALSE(degraded->client_attach);
  ASSERT_FALSE(log_.messages().empty());
  EXPECT_TRUE(log_.messages().front().starts_with("router listen on unix/device-1 failed ("))
      << log_.messages().front();
}

TEST_F(SessionOpenTest, AnUnreachableDeviceEndpointFailsWithTheFirstError) {
  ZenohSessionRequest request{std::nullopt, "tcp/0.0.0.0:0",          {"udp/192.0.2.1:7447"},
                              "D1",         ZenohSessionRole::Router, false};
  auto setup = setup_device_zenoh_session(request);
  ASSERT_FALSE(setup.has_value());
  EXPECT_EQ(setup.error().message(),
            "Protocol error: Failed to open Zenoh session: unable to connect to "
            "udp/192.0.2.1:7447: unreachable");
}

/// A listener in the group folder that takes connections and never says a word: a session
/// that opens with scouting meets it and waits for its hello until the open's time-out.
class SilentPeer {
 public:
  explicit SilentPeer(const std::string& folder)
      : path_(folder + "/silent-" + std::to_string(::getpid()) + ".peer") {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
             ::listen(fd_, 8) == 0;
  }
  ~SilentPeer() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool bound() const { return bound_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST_F(SessionOpenTest, AnAwaitedSetupHoldsNoWorkerWhileItsOpenWaits) {
  auto folder = ::ovix::zenoh::group_folder(*scouting_address_override());
  ASSERT_TRUE(folder.has_value()) << folder.error();
  SilentPeer silent(*folder);
  ASSERT_TRUE(silent.bound());
  // One worker: the setup's task and a ticking task share it.
  auto runtime = Runtime::create("setup-await", 1);
  std::atomic<bool> done{false};
  std::atomic<int> ticks{0};
  auto ticking = asio::co_spawn(
      runtime->executor(),
      [&]() -> asio::awaitable<void> {
        asio::steady_timer tick(co_await asio::this_coro::executor);
        while (!done.load()) {
          tick.expires_after(10ms);
          co_await tick.async_wait(asio::use_awaitable);
          ++ticks;
        }
      },
      asio::use_future);
  ZenohSessionRequest request{
      std::nullopt, "tcp/0.0.0.0:0", {}, "D1", ZenohSessionRole::ClientAttach};
  const auto started = std::chrono::steady_clock::now();
  auto setup = asio::co_spawn(runtime->executor(), async_setup_device_zenoh_session(request),
                              asio::use_future);
  ASSERT_EQ(setup.wait_for(10s), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - started;
  done = true;
  ASSERT_EQ(ticking.wait_for(5s), std::future_status::ready);
  auto result = setup.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(
      result.error().message(),
      "Protocol error: Zenoh session initialization timed out after 3s (possibly no multicast "
      "support in this environment)");
  EXPECT_GE(took, 2900ms);
  // The worker ticked on through the three seconds of the open.
  EXPECT_GT(ticks.load(), 100);
  runtime->shutdown();
}

// Runs only as the child of the test below, in a namespace of its own: a first open of the
// shared session that fails leaves none, and the next call opens it.
TEST(SharedSessionChild, DISABLED_OpensAgainAfterAFailedOpen) {
  test::process_zenoh_namespace();
  auto folder = ::ovix::zenoh::group_folder(*scouting_address_override());
  ASSERT_TRUE(folder.has_value()) << folder.error();
  {
    SilentPeer silent(*folder);
    ASSERT_TRUE(silent.bound());
    auto first = get_shared_zenoh_session();
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().message(),
              "Protocol error: Zenoh session initialization timed out after 3s (possibly no "
              "multicast support in this environment)");
    EXPECT_EQ(shared_zenoh_session_if_open(), nullptr);
  }
  auto second = get_shared_zenoh_session();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(shared_zenoh_session_if_open(), *second);
  EXPECT_EQ(get_shared_zenoh_session().value_or(nullptr), *second);
}

TEST(SharedSession, AFailedFirstOpenLeavesNoneAndTheNextCallOpensOne) {
  test::TempDir home;
  test::RunOptions o;
  o.env = {{"HOME", home.path().string()}};  // no namespace given: the child makes its own
  auto r =
      test::run_program("/proc/self/exe",
                        {"--gtest_filter=SharedSessionChild.DISABLED_OpensAgainAfterAFailedOpen",
                         "--gtest_also_run_disabled_tests"},
                        o);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[       OK ] SharedSessionChild.DISABLED_OpensAgainAfterAFailedOpen"),
            std::string::npos)
      << r.out;
}

// The shared session is opened once per process, so this is the one test that opens it.
TEST_F(SessionOpenTest, OneSharedSessionScansEveryDeviceAnotherProcessShares) {
  auto first = serve_device("AB_12_3");
  auto second = serve_device("CD_4");
  ASSERT_TRUE(first && second);
  // A task of a one-worker runtime opens it (when no earlier test of this process did) while
  // two plain threads ask for it too: all three get the one session.
  auto runtime = Runtime::create("shared-open", 1);
  SessionHandle a, b, c;
  std::thread t1([&] { a = get_shared_zenoh_session().value_or(nullptr); });
  std::thread t2([&] { b = get_shared_zenoh_session().value_or(nullptr); });
  c = block_on(*runtime, async_get_shared_zenoh_session()).value_or(nullptr);
  t1.join();
  t2.join();
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);

  // Keys that only look like alive tokens are not devices.
  tokens_.push_back(std::move(first->declare_token("ovix/EF/@alive/extra").value()));
  tokens_.push_back(std::move(first->declare_token("other/GH/@alive").value()));
  std::vector<std::string> addresses;
  for (const DeviceInfo& d : scan_shared_devices()) {
    EXPECT_EQ(d.transport, DeviceTransport::Zenoh);
    EXPECT_EQ(d.handedness, kHandUnknown);
    EXPECT_EQ(d.serial_number, d.address.substr(std::string("zenoh://").size()));
    addresses.push_back(d.address);
  }
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ(addresses, (std::vector<std::string>{"zenoh://AB_12_3", "zenoh://CD_4"}));
}

}  // namespace
}  // namespace ovix::client::zenoh
