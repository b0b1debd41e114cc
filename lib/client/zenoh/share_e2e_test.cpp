// Device sharing between processes: ovix-sim is held directly by ovix-share-holder, which
// shares it; this test process finds it, connects through the shared session and uses it.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <mutex>

#include "client/manager/client_manager.hpp"
#include "client/manager/registry.hpp"
#include "client/testing/log_capture.hpp"
#include "client/typed/publisher.hpp"
#include "client/zenoh/connect.hpp"
#include "client/zenoh/keys.hpp"
#include "client/zenoh/proxy.hpp"
#include "client/zenoh/scan.hpp"
#include "client/zenoh/session_open.hpp"
#include "client/zenoh/watcher.hpp"
#include "core/schema/types.hpp"
#include "support/env.hpp"
#include "support/process.hpp"
#include "support/sim/launch.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/zenoh_namespace.hpp"

namespace ovix::client::zenoh {
namespace {

using namespace std::chrono_literals;
using Capture = ::ovix::client::testing::LogCapture;

class ShareE2e : public ::testing::Test {
 protected:
  explicit ShareE2e(const std::vector<std::string>& sim_args = {"--trace", "--typed"})
      : env_({{"HOME", dir_.path().string()}}) {
    test::process_zenoh_namespace();
    sim_ = test::start_sim("hand2", sim_args);
    EXPECT_FALSE(sim_.address.empty());
  }

  /// Starts the holder of the simulated device; its key id once it shares it.
  std::string start_holder() {
    test::RunOptions o;
    o.env = test::zenoh_namespace_env();
    o.env.insert({{"HOME", dir_.path().string()},
                  {"OVIX_TELEMETRY_NO_UPLOAD", "1"},
                  {"OVIX_NO_UPDATE_CHECK", "1"}});
    holder_ = std::make_unique<test::Child>(test::bin_dir() / "ovix-share-holder",
                                            std::vector<std::string>{"--address", sim_.address}, o);
    auto line = holder_->read_line(15s);
    if (!line) return "";
    const std::string tag = "\"key\":\"";
    const auto at = line->find(tag);
    if (at == std::string::npos) return "";
    return line->substr(at + tag.size(), line->find('"', at + tag.size()) - at - tag.size());
  }

  test::TempDir dir_;
  test::ScopedEnv env_;
  test::SimDevice sim_;
  std::unique_ptr<test::Child> holder_;
};

TEST_F(ShareE2e, ASecondProcessFindsNegotiatesAndReadsTheSharedDevice) {
  Capture log;
  auto shared = get_shared_zenoh_session();
  ASSERT_TRUE(shared.has_value());
  std::mutex mu;
  std::vector<std::string> status;
  // This device's status only: a status of any other device is none of this test's business.
  auto status_sub = (*shared)->declare_subscriber(status_key(device_key_id(sim_.sn)),
                                                  [&](const ::ovix::zenoh::Sample& s) {
                                                    std::lock_guard lock(mu);
                                                    status.push_back(s.payload);
                                                  });
  ASSERT_TRUE(status_sub.has_value());

  const std::string key = start_holder();
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(key, device_key_id(sim_.sn));
  std::vector<DeviceInfo> found;
  ASSERT_TRUE(test::wait_until(
      [&] {
        found = scan_shared_devices();
        return !found.empty();
      },
      10s, 20ms));
  EXPECT_EQ(found[0].address, "zenoh://" + key);
  EXPECT_EQ(found[0].transport, DeviceTransport::Zenoh);

  DeviceRegistry registry;
  auto device = connect_zenoh(registry, "shared", key, 10s);
  ASSERT_TRUE(device.has_value()) << device.error().message() << "\n" << log.all();
  EXPECT_EQ((*device)->serial_number(), sim_.sn);
  EXPECT_TRUE((*device)->find_resource_info("led/brightness").has_value());
  EXPECT_TRUE((*device)->find_resource_info("hand/joint_state").has_value());

  auto led = (*device)->get_resource_raw("led/brightness");
  ASSERT_TRUE(led.has_value()) << led.error().message();
  EXPECT_FALSE(led->empty());
  const std::vector<std::uint8_t> one = {1};
  auto set = (*device)->set_resource_raw("led/brightness", one);
  ASSERT_FALSE(set.has_value());
  EXPECT_NE(
      set.error().message().find("direct_only: device is already controlled by another process"),
      std::string::npos)
      << set.error().message();
  // A SET with reply reaches the holder's bridge as well, which answers it as any SET.
  auto modes = (*device)->set_with_reply("typed/le_bytes/modes", core::ControlModeVec{{1, 2}});
  ASSERT_FALSE(modes.has_value());
  EXPECT_EQ(modes.error().message(),
            "Protocol error: Zenoh query error: SET error: direct_only: device is already "
            "controlled by another process. Only one writer allowed — close that process and "
            "reconnect to take over.");
  // A publication goes nowhere through a share (its bridge never puts into the device): it is
  // refused with the same text, typed or raw.
  const std::string refused =
      "Protocol error: Zenoh put error: direct_only: device is already controlled by another "
      "process. Only one writer allowed — close that process and reconnect to take over.";
  auto raw = (*device)->open_publisher_raw("hand/joint_command");
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  auto published = raw->publish(one);
  ASSERT_FALSE(published.has_value());
  EXPECT_EQ(published.error().message(), refused);
  auto typed = (*device)->publisher<core::JointCommandFrame>("typed/joint_commands");
  ASSERT_TRUE(typed.has_value()) << typed.error().message();
  auto typed_published = typed->publish(core::JointCommandFrame{});
  ASSERT_FALSE(typed_published.has_value());
  EXPECT_EQ(typed_published.error().message(), refused);
  ZenohProxy proxy = ZenohProxy::for_device(*shared, sim_.sn);
  proxy.retries = 0;
  auto unknown = proxy.query_with_retry(resource_key(key, "no/such"), std::nullopt, "GET");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().to_string(),
            "Zenoh query error: GET error: not_found: unknown bridge resource");
  auto wildcard = proxy.query_with_retry(resource_key(key, "led/*"), std::nullopt, "GET");
  ASSERT_FALSE(wildcard.has_value());
  EXPECT_EQ(
      wildcard.error().to_string(),
      "Zenoh query error: GET error: unsupported: bridge queries require an exact resource path");

  // A topic flows while this process subscribes to it.
  {
    auto stream = (*device)->subscribe_resource_raw("hand/joint_state");
    ASSERT_TRUE(stream.has_value()) << stream.error().message();
    auto first = stream->receiver().recv_for(10s);
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE((*first)->empty());
  }
  // The holder closes its device stream once nobody listens: the device hears the cancel.
  EXPECT_TRUE(sim_.wait_for("\"rx\":\"0x34\"", 10s));

  holder_->kill(SIGTERM);
  EXPECT_EQ(holder_->wait(), 0);
  EXPECT_TRUE(test::wait_until(
      [&] {
        std::lock_guard lock(mu);
        return status.size() >= 2;
      },
      10s, 10ms));
  std::lock_guard lock(mu);
  EXPECT_EQ(status, (std::vector<std::string>{"online", "offline"}));
}

TEST_F(ShareE2e, KillingTheHolderTellsTheWatcher) {
  Capture log;
  auto shared = get_shared_zenoh_session();
  ASSERT_TRUE(shared.has_value());
  const std::string key = start_holder();
  ASSERT_FALSE(key.empty());
  std::atomic<int> up{0};
  std::atomic<int> down{0};
  auto watcher = spawn_bridge_watcher(
      *shared, sim_.sn, [&](const std::string&) { ++down; }, [&](const std::string&) { ++up; });
  ASSERT_TRUE(watcher.has_value());
  ASSERT_TRUE(test::wait_until([&] { return up.load() == 1; }, 10s, 10ms));
  holder_->kill(SIGKILL);
  (void)holder_->wait();
  ASSERT_TRUE(test::wait_until([&] { return down.load() == 1; }, 10s, 10ms));
  EXPECT_TRUE(log.has("Bridge down: device " + key));
}

TEST(ZenohConnect, ADeviceNobodySharesEndsInATimeOutWithinItsBudget) {
  test::TempDir home;
  test::ScopedEnv env({{"HOME", home.path().string()}});
  test::process_zenoh_namespace();
  Capture log;
  DeviceRegistry registry;
  const auto started = std::chrono::steady_clock::now();
  auto device = connect_zenoh(registry, "nobody", "NOBODY_1", 1000ms);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error().kind(), ClientError::Kind::ConnectionTimeout)
      << device.error().message();
  EXPECT_TRUE(
      log.has("Zenoh capability negotiation failed: Zenoh query error: summary failed: No "
              "reply from Zenoh queryable; no-param fallback failed: No reply from Zenoh "
              "queryable"))
      << log.all();
  // The capability pass gives up at its deadline, well inside the caller's budget + 3 s.
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 4000ms);
  EXPECT_EQ(registry.find("nobody"), nullptr);
}

/// The simulated device answers every GET 2.5 s late, so that four running GETs fill the
/// holder's bridge for longer than a queued one may wait (1 s): the fifth is refused unless it
/// reaches the holder more than 1.5 s after the first GET started on the device (at 1.5 s, the
/// fifth's thread starting half a second late on a loaded machine was enough for it to run),
/// and each running GET still ends a second inside the holder's 3.5 s request budget.
class SlowShareE2e : public ShareE2e {
 protected:
  static constexpr auto kDelay = 2500ms;
  SlowShareE2e() : ShareE2e({"--get-delay-ms", std::to_string(kDelay.count())}) {}
};

TEST_F(SlowShareE2e, FourOfFiveGetsRunAndTheFifthIsBusyAfterASecondQueued) {
  auto shared = get_shared_zenoh_session();
  ASSERT_TRUE(shared.has_value());
  const std::string key = start_holder();
  ASSERT_FALSE(key.empty());
  // The holder's queryables reach this process once the two sessions have met: on a loaded
  // machine that is after the holder names its key, and a GET sent before gets no reply.
  ASSERT_TRUE(test::wait_until([] { return !scan_shared_devices().empty(); }, 10s, 20ms));
  ZenohProxy proxy = ZenohProxy::for_device(*shared, sim_.sn);
  proxy.retries = 0;  // one attempt each, long enough for the device's slow answer
  proxy.backoff = false;
  proxy.base_timeout_ms = 8000;
  proxy.max_timeout_ms = 8000;
  struct Answer {
    std::string text;
    std::chrono::steady_clock::duration took;
  };
  const auto sent = std::chrono::steady_clock::now();
  std::vector<std::future<Answer>> gets;
  for (int i = 0; i < 5; ++i) {
    gets.push_back(std::async(std::launch::async, [&proxy, &key, sent] {
      auto r = proxy.query_with_retry(resource_key(key, "led/brightness"), std::nullopt, "GET");
      return Answer{r ? std::string("ok") : r.error().to_string(),
                    std::chrono::steady_clock::now() - sent};
    }));
  }
  int ok = 0;
  std::vector<Answer> busy;
  std::vector<std::string> other;
  for (auto& g : gets) {
    Answer a = g.get();
    if (a.text == "ok") {
      ++ok;
      EXPECT_GE(a.took, kDelay);  // the device's own delay: these ran on the device
    } else if (a.text == "Zenoh query error: GET error: busy: device is busy; try again later") {
      busy.push_back(a);
    } else {
      other.push_back(a.text);
    }
  }
  EXPECT_EQ(ok, 4);
  ASSERT_EQ(busy.size(), 1u) << fmt::format("{}", fmt::join(other, " | "));
  EXPECT_GT(busy[0].took, 1000ms);  // it waited its second in the queue behind the four
  EXPECT_TRUE(other.empty()) << fmt::format("{}", fmt::join(other, " | "));
}

}  // namespace
}  // namespace ovix::client::zenoh
