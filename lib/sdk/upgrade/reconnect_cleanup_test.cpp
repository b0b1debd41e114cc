// The clean-up after a reconnect that the upgrade stopped waiting for, with real connections to
// the simulated glove: the stray connection is released only while the device's name still
// points to it; a reconnect that found nothing leaves no trace.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/channel/oneshot.hpp"
#include "client/testing/log_capture.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "sdk/upgrade/upgrade_base.hpp"
#include "support/run_task.hpp"
#include "support/sim/launch.hpp"
#include "support/sim/loopback_scan.hpp"

namespace ovix::sdk {
namespace {

using Outcome = JobResult<std::optional<OvixDevice>>;

std::vector<std::string> cleanup_lines(const client::testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& line : logs.lines()) {
    if (line.target == "ovix_sdk::execute::executors::upgrade::base" &&
        line.message.find("timed-out reconnect") != std::string::npos) {
      out.push_back(line.message);
    }
  }
  return out;
}

/// Runs the clean-up over `outcome` as the abandoned reconnect's result.
void clean_up_after(const std::string& name, Outcome outcome) {
  auto [tx, rx] = base::channel::make_oneshot<Outcome>();
  (void)tx.send(std::move(outcome));
  test::run_task(reconnect_cleanup_task(name, std::move(rx)));
}

class ReconnectCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = test::start_sim("glove", {"--sn", "SIM-GLOVE-C0001"});
    ASSERT_FALSE(sim_.address.empty());
    options_.auto_time_sync_interval_ms = std::nullopt;
    options_.zenoh_sharing = false;
  }
  void TearDown() override { (void)SdkManager::global().disconnect(name_); }
  OvixDevice connect() {
    auto device = SdkManager::global().connect(name_, ByAddress{sim_.address}, options_);
    EXPECT_TRUE(device) << device.error().message();
    return *device;
  }

  testing::TestHome home_;
  test::SimDevice sim_;
  SdkConnectOptions options_;
  const std::string name_ = "cleanup_glove";
};

TEST_F(ReconnectCleanup, TheStrayConnectionIsReleasedWhileTheNameIsItsOwn) {
  client::testing::LogCapture logs;
  const OvixDevice stray = connect();
  clean_up_after(name_, stray);
  EXPECT_EQ(cleanup_lines(logs),
            std::vector<std::string>{"Cleaned up timed-out reconnect for device cleanup_glove"});
  EXPECT_FALSE(SdkManager::global().device(name_)) << "the name is free again";
}

TEST_F(ReconnectCleanup, ANewerConnectionUnderTheNameStays) {
  client::testing::LogCapture logs;
  const OvixDevice stray = connect();
  ASSERT_TRUE(SdkManager::global().disconnect(name_));
  const OvixDevice newer = connect();
  clean_up_after(name_, stray);
  EXPECT_EQ(cleanup_lines(logs),
            std::vector<std::string>{
                "Skipped timed-out reconnect cleanup for device cleanup_glove because the alias "
                "now maps to a newer connection"});
  const auto current = SdkManager::global().device(name_);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->connection(), newer.connection());
}

TEST_F(ReconnectCleanup, NothingFoundOrAFailedTask) {
  client::testing::LogCapture logs;
  const OvixDevice kept = connect();
  clean_up_after(name_, std::optional<OvixDevice>());
  EXPECT_TRUE(cleanup_lines(logs).empty()) << logs.all();
  clean_up_after(name_, Outcome(fail(std::string("thread died"))));
  EXPECT_EQ(cleanup_lines(logs),
            std::vector<std::string>{"timed-out reconnect task join error: thread died"});
  EXPECT_TRUE(SdkManager::global().device(name_)) << "the connection of the name was not touched";
}

// An attempt whose connect runs past the end of its wait (the device's first answer to the
// connect's node-type listing lost, so that the connect waits for its copy): the wait ends at
// that end with nothing found, and the connection the attempt makes after it is released.
TEST(ReconnectAttempt, AnAttemptPastItsEndIsAbandonedAndItsConnectionReleased) {
  using namespace std::chrono_literals;
  testing::TestHome home;
  test::SimDevice sim = test::start_sim(
      "glove", {"--sn", "SIM-GLOVE-A0001", "--drop-first-reply", "0x08", "--trace"});
  ASSERT_FALSE(sim.address.empty());
  client::testing::LogCapture logs;
  UpgradeContext context;
  context.serial_number = "SIM-GLOVE-A0001";
  context.device_name = "abandoned_glove";
  context.connect_flag = 0;
  context.discovery = test::loopback_scan(sim.address);
  const auto started = std::chrono::steady_clock::now();
  const auto found = test::run_task(reconnect_attempt(context, started + 600ms));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(found) << logs.all();
  EXPECT_LT(took, 2s) << "the wait ends by its end; room for a busy machine";
  EXPECT_EQ(context.unfound_attempts, 1u);
  EXPECT_TRUE(logs.has("Reconnect attempt for abandoned_glove abandoned at the end of its wait"))
      << logs.all();
  ASSERT_TRUE(sim.wait_for(R"("dropped":"0x08")", 5s)) << "the connect met the lost answer";
  // The connect ends on the copy's answer, after the wait: what it made is let go again (its
  // session closed), and the name holds no connection.
  EXPECT_TRUE(sim.wait_for(R"("rx":"0x06")", 15s)) << "the late connection was closed\n"
                                                   << logs.all();
  EXPECT_FALSE(SdkManager::global().device(context.device_name));
}

}  // namespace
}  // namespace ovix::sdk
