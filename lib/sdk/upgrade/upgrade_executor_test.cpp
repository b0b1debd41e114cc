// The "upgrade" action through ExecuteBuilder against the simulated glove on loopback: the
// whole run, the checks before the lock, the lock, the file, the capability and the restored
// session time-out count. Budgets are the simulator's; the context defaults are tested in
// upgrade_context_test.cpp.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/testing/log_capture.hpp"
#include "core/compact/compact.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "sdk/services/upgrade_lock.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "sdk/upgrade/upgrade_executor.hpp"
#include "support/run_task.hpp"
#include "support/sim/launch.hpp"
#include "support/sim/loopback_scan.hpp"
#include "support/temp_dir.hpp"

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::uint8_t state, percent;
  std::string message;
};

class UpgradeAction : public ::testing::Test {
 protected:
  void start(std::vector<std::string> extra, std::size_t image_size = 3000) {
    static int n = 0;
    name_ = "upg_action_" + std::to_string(++n);
    serial_ = "SIM-GLOVE-A" + std::to_string(100 + n);
    std::vector<std::string> args{"--upgrade-to", "0.13.0", "--fw", "0.11.0", "--sn", serial_, "--erase-ms", "400",
                                  "--process-ms", "200", "--reboot-ms", "300"};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_ = test::start_sim("glove", args);
    ASSERT_FALSE(sim_.address.empty());
    SdkConnectOptions options;
    options.auto_time_sync_interval_ms = std::nullopt;
    options.zenoh_sharing = false;
    auto device = SdkManager::global().connect(name_, ByAddress{sim_.address}, options);
    ASSERT_TRUE(device) << device.error().message();
    device_.emplace(std::move(*device));
    file_ = dir_ / "firmware.bin";
    std::ofstream out(file_, std::ios::binary);
    for (std::size_t i = 0; i < image_size; ++i) out.put(static_cast<char>(i * 7));
  }
  void TearDown() override {
    device_.reset();
    if (!name_.empty()) (void)SdkManager::global().disconnect(name_);
  }
  Result<ActionOutcome, SdkError> run(const std::string& path) {
    install_upgrade_executor();
    ExecuteBuilder builder(*device_, "upgrade");
    builder.param_string("file_path", path).extra(test::loopback_scan(sim_.address));
    builder.on_progress([this](const FeedbackEvent& e) {
      Seen s{0, 0, ""};
      if (auto v = e.values.find("state"); v != e.values.end()) s.state = *core::compact_decode<std::uint8_t>(v->second.bytes);
      if (auto v = e.values.find("percent"); v != e.values.end()) s.percent = *core::compact_decode<std::uint8_t>(v->second.bytes);
      if (auto v = e.values.find("message"); v != e.values.end()) s.message = *core::compact_decode<std::string>(v->second.bytes);
      seen_.push_back(s);
    });
    return test::run_task(std::move(builder).run());
  }

  testing::TestHome home_;
  test::TempDir dir_;
  test::SimDevice sim_;
  std::string name_, serial_;
  std::optional<OvixDevice> device_;
  std::filesystem::path file_;
  std::vector<Seen> seen_;
};

TEST_F(UpgradeAction, UpgradesAndRebootsIntoTheNewVersion) {
  start({"--upgrade-capability", "100"});
  client::testing::LogCapture logs;
  const std::uint32_t count_before = device_->connection()->session_timeout_count();
  auto outcome = run(file_.string());
  ASSERT_TRUE(outcome) << outcome.error().message() << "\n" << logs.all();
  const auto* versions = std::get_if<UpgradeOutcome>(&*outcome);
  ASSERT_NE(versions, nullptr);
  EXPECT_EQ(versions->firmware_version_before, "0.11.0");
  EXPECT_EQ(versions->firmware_version_after, "0.13.0");
  EXPECT_TRUE(logs.has("Negotiated upgrade capability: version=1, max_poll_failures=30")) << logs.all();
  EXPECT_TRUE(logs.has("[telemetry] 升级前导出跳过: 埋点引擎未初始化"));
  EXPECT_TRUE(logs.has("Upgrade lock released for device '" + name_ + "'"));
  EXPECT_TRUE(logs.has_prefix("Upgrade completed for " + name_ + " in "));
  // The raised count during the erase (17 by default) is set back afterwards.
  EXPECT_EQ(device_->connection()->session_timeout_count(), count_before);
  ASSERT_FALSE(seen_.empty());
  EXPECT_EQ(seen_.front().message, "Preparing...");
  EXPECT_EQ(seen_.back().state, 5);
  EXPECT_EQ(seen_.back().percent, 100);
  EXPECT_TRUE(seen_.back().message.starts_with("Upgrade completed in ")) << seen_.back().message;
  EXPECT_TRUE(acquire_upgrade_lock(name_, serial_)) << "the lock is free after the run";
}

TEST_F(UpgradeAction, RefusalsAndFailuresLeaveTheLockFree) {
  start({"--upgrade-capability", "0", "--upgrade-fault", "erase-fail:9"});
  client::testing::LogCapture logs;
  struct Case {
    std::string path;
    std::string error;
  };
  const std::filesystem::path empty = dir_ / "empty.bin";
  std::ofstream(empty).close();
  const std::vector<Case> cases = {
      {(dir_ / "missing.bin").string(),
       "Internal error: Failed to read firmware file '" + (dir_ / "missing.bin").string() +
           "': No such file or directory"},
      {empty.string(), "Internal error: Firmware data is empty"},
      {file_.string(), "Internal error: Device preparation failed: Flash erase failed (code=0x0009)"},
  };
  for (const Case& c : cases) {
    auto outcome = run(c.path);
    ASSERT_FALSE(outcome) << c.path;
    EXPECT_EQ(outcome.error().message(), c.error);
    EXPECT_FALSE(held_elsewhere(*device_upgrade_lock(serial_))) << c.path;
  }
  EXPECT_TRUE(logs.has("Negotiated upgrade capability: version=1, max_poll_failures=1")) << logs.all();

  // A second procedure while one holds the lock fails at once.
  auto held = acquire_upgrade_lock("other", serial_);
  ASSERT_TRUE(held);
  auto refused = run(file_.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SdkError::Kind::UpgradeAlreadyInProgress);
}

TEST_F(UpgradeAction, ADeviceWithoutTheStatusResourceIsRefusedBeforeTheLock) {
  start({"--no-upgrade-status"});
  if (HasFatalFailure()) return;
  auto held = acquire_upgrade_lock("other", serial_);
  ASSERT_TRUE(held);
  auto outcome = run(file_.string());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "Path not found: upgrade_status");
}

TEST(ZenohChunk, EnvironmentValues) {
  const std::vector<std::pair<const char*, std::uint64_t>> cases = {
      {nullptr, 1400}, {"", 1400}, {"0", 1400}, {"-1", 1400}, {"abc", 1400}, {"12x", 1400},
      {"+2048", 2048}, {"2000", 2000}, {"99999999999999999999999", 1400}, {"+", 1400}};
  for (const auto& [value, chunk] : cases) EXPECT_EQ(zenoh_chunk_size(value), chunk) << (value ? value : "unset");
}

}  // namespace
}  // namespace ovix::sdk
