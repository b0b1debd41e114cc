// The "upgrade" action through ExecuteBuilder against the simulated glove on loopback: the
// whole run, the checks before the lock, the lock, the file, the capability and the restored
// session time-out count. Budgets are the simulator's; the context defaults are tested in
// upgrade_context_test.cpp.

#include "sdk/upgrade/upgrade_executor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "base/sha256.hpp"
#include "client/testing/log_capture.hpp"
#include "core/compact/compact.hpp"
#include "sdk/action_executors.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "sdk/telemetry/testing/process_telemetry.hpp"
#include "sdk/telemetry/testing/queued_events.hpp"
#include "sdk/upgrade/upgrade_lock.hpp"
#include "sdk/upgrade/upgrade_telemetry.hpp"
#include "support/env.hpp"
#include "support/param_name.hpp"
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
  void start(std::vector<std::string> extra, std::size_t image_size = 3000,
             const std::string& kind = "glove") {
    static int n = 0;
    name_ = "upg_action_" + std::to_string(++n);
    serial_ = "SIM-GLOVE-A" + std::to_string(100 + n);
    std::vector<std::string> args{"--upgrade-to", "0.13.0", "--fw",        "0.11.0",
                                  "--sn",         serial_,  "--erase-ms",  "400",
                                  "--process-ms", "200",    "--reboot-ms", "300"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (kind == "hand2") args.push_back("--device-layer");
    queue_ = testing::started_process_telemetry();  // before the connect registers the device
    sim_ = test::start_sim(kind, args);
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
  Result<ActionOutcome, SdkError> run(const std::string& path,
                                      std::optional<std::uint32_t> bitmap = std::nullopt) {
    install_action_executors();
    ExecuteBuilder builder(*device_, "upgrade");
    builder.param_string("file_path", path).extra(test::loopback_scan(sim_.address));
    if (bitmap) builder.param("slave_bitmap", ActionParamValue::from_u32(*bitmap));
    builder.on_progress([this](const FeedbackEvent& e) {
      Seen s{0, 0, ""};
      if (auto v = e.values.find("state"); v != e.values.end())
        s.state = *core::compact_decode<std::uint8_t>(v->second.bytes);
      if (auto v = e.values.find("percent"); v != e.values.end())
        s.percent = *core::compact_decode<std::uint8_t>(v->second.bytes);
      if (auto v = e.values.find("message"); v != e.values.end())
        s.message = *core::compact_decode<std::string>(v->second.bytes);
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
  std::filesystem::path queue_;

  /// The "status" of the upgrade events recorded for this test's device.
  std::vector<std::string> ota_results() {
    process_telemetry().flush();
    std::vector<std::string> out;
    for (const auto& e : testing::queued_events_named(queue_, "behavior.ota_result")) {
      const auto p = base::json::parse(e.properties);
      if (!p || p->find("sn") == nullptr ||
          p->find("sn")->as_string() != base::sha256_hex(std::string_view(serial_)))
        continue;
      out.push_back(p->find("payload")->find("status")->as_string());
    }
    return out;
  }
};

// The device's own count of poll failures replaces the class default, within 1..=30. The
// whole run below takes a count of 2: each failed poll of a rebooting device costs the poll
// interval, and 30 of them would keep the run waiting a minute.
TEST_F(UpgradeAction, TheDevicesPollFailureCountIsTakenWithinOneToThirty) {
  for (const auto& [announced, taken] : std::vector<std::pair<std::string, std::uint32_t>>{
           {"100", 30}, {"31", 30}, {"30", 30}, {"7", 7}, {"0", 1}}) {
    SCOPED_TRACE(announced);
    if (device_) TearDown();
    start({"--upgrade-capability", announced});
    client::testing::LogCapture logs;
    UpgradeContext context = UpgradeContext::create(*device_);
    test::run_task(negotiate_upgrade_capability(context, std::uint8_t{1}));
    EXPECT_EQ(context.max_poll_failures, taken);
    EXPECT_TRUE(logs.has("Negotiated upgrade capability: version=1, max_poll_failures=" +
                         std::to_string(taken)))
        << logs.all();
  }
}

TEST_F(UpgradeAction, UpgradesAndRebootsIntoTheNewVersion) {
  start({"--upgrade-capability", "2"});
  client::testing::LogCapture logs;
  const std::uint32_t count_before = device_->connection()->session_timeout_count();
  auto outcome = run(file_.string());
  ASSERT_TRUE(outcome) << outcome.error().message() << "\n" << logs.all();
  const auto* versions = std::get_if<UpgradeOutcome>(&*outcome);
  ASSERT_NE(versions, nullptr);
  EXPECT_EQ(versions->firmware_version_before, "0.11.0");
  EXPECT_EQ(versions->firmware_version_after, "0.13.0");
  EXPECT_TRUE(logs.has("Negotiated upgrade capability: version=1, max_poll_failures=2"))
      << logs.all();
  // Telemetry runs (the test started it), and the simulated glove has no telemetry ring.
  EXPECT_TRUE(logs.has("[telemetry] 升级前导出跳过: 设备无埋点能力")) << logs.all();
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
  EXPECT_EQ(ota_results(), std::vector<std::string>{"success"});
}

// A device that takes the image without a reboot: the run checks its connection and reads the
// version back all the same.
TEST_F(UpgradeAction, ADeviceThatNeedsNoRebootIsReadBackAfterwards) {
  start({"--upgrade-fault", "no-reboot", "--upgrade-capability", "2"});
  client::testing::LogCapture logs;
  auto outcome = run(file_.string());
  ASSERT_TRUE(outcome) << outcome.error().message() << "\n" << logs.all();
  const auto* versions = std::get_if<UpgradeOutcome>(&*outcome);
  ASSERT_NE(versions, nullptr);
  EXPECT_EQ(versions->firmware_version_before, "0.11.0");
  EXPECT_EQ(versions->firmware_version_after, "0.13.0");
  EXPECT_EQ(versions->install_end, InstallEnd::Reported) << "the device reported Completed";
  EXPECT_TRUE(logs.has("Device completed without reboot, skipping wait_reboot")) << logs.all();
  EXPECT_FALSE(logs.has("Waiting 2s for device to reboot...")) << logs.all();
  EXPECT_TRUE(acquire_upgrade_lock(name_, serial_)) << "the lock is free after the run";
}

// The last chunk's answers lost, the whole image sent: the run's result is what the device then
// runs. One that took the image and restarted is looked for after its restart (no status poll
// of the restarted device), whichever version it booted; one that still waits for image bytes
// did not take it. A chunk the device refuses still fails the run.
TEST_F(UpgradeAction, TheLastChunksLostAnswerIsReadBackAfterTheRestart) {
  struct Case {
    std::string name;
    std::vector<std::string> sim;
    std::optional<std::string> after;  // none: the run fails with `error`
    std::string error = "";
  };
  const std::vector<Case> cases = {
      {"answered after its time-out", {"--upgrade-fault", "last-chunk-late:1100"}, "0.13.0"},
      {"answered late, the old firmware booted",
       {"--upgrade-fault", "last-chunk-late:1100", "--upgrade-to", "0.11.0"},
       "0.11.0"},
      {"lost on the way",
       {"--upgrade-fault", "lose-chunk:2"},
       std::nullopt,
       "Internal error: The device did not receive the whole image: the last chunk went "
       "unanswered and the device still reports Receiving 93%"},
      {"refused",
       {"--upgrade-fault", "fail-chunk:2"},
       std::nullopt,
       "Operation timeout - device not responding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (device_) TearDown();
    start(c.sim);
    client::testing::LogCapture logs;
    auto outcome = run(file_.string());
    EXPECT_TRUE(acquire_upgrade_lock(name_, serial_)) << "the lock is free after the run";
    if (!c.after) {
      ASSERT_FALSE(outcome) << logs.all();
      EXPECT_EQ(outcome.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(outcome) << outcome.error().message() << "\n" << logs.all();
    const auto* versions = std::get_if<UpgradeOutcome>(&*outcome);
    ASSERT_NE(versions, nullptr);
    EXPECT_EQ(versions->firmware_version_after, c.after);
    EXPECT_EQ(versions->install_end, InstallEnd::LinkLost) << "its restart was inferred";
    EXPECT_TRUE(logs.has_prefix("No answer to the last chunk after 3 attempts")) << logs.all();
    EXPECT_TRUE(
        logs.has("Session lost after the whole image was sent; waiting for the device's "
                 "restart"))
        << logs.all();
    EXPECT_FALSE(logs.has_prefix("GET poll failed")) << "no status poll of the restarted device";
  }
}

// The device's telemetry ring is exported before anything of the upgrade is sent, and a
// device that fails the export is upgraded all the same.
TEST_F(UpgradeAction, TheTelemetryRingIsExportedFirstAndItsFailureChangesNothing) {
  const test::ScopedEnv device_telemetry("OVIX_DEVICE_TELEMETRY_DISABLE", std::nullopt);
  struct Case {
    const char* name;
    std::vector<std::string> sim;
    std::string logged;
  };
  const Case cases[] = {
      {"a readable ring",
       {"--telemetry-ring", "2074"},
       "[telemetry] 升级前导出完成: ring 2074 字节 61 帧, 重组 41 个事件, "},
      {"a device error",
       {"--telemetry-ring", "2074", "--ring-fault", "device-error"},
       "[telemetry] 升级前导出失败, 升级照常: device returned generic device error (已拉 0 帧, 1 "
       "次往返, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (device_) TearDown();
    start(c.sim);
    client::testing::LogCapture logs;
    auto outcome = run(file_.string());
    ASSERT_TRUE(outcome) << outcome.error().message() << "\n" << logs.all();
    const auto messages = logs.messages();
    const auto exported = std::find_if(messages.begin(), messages.end(), [&](const std::string& m) {
      return m.starts_with(c.logged);
    });
    ASSERT_NE(exported, messages.end()) << logs.all();
    const auto prepared = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
      return m.starts_with("Starting upgrade for ");
    });
    EXPECT_LT(exported, prepared) << "the export ends before the upgrade begins\n" << logs.all();
    EXPECT_EQ(std::get_if<UpgradeOutcome>(&*outcome)->firmware_version_after, "0.13.0");
  }
}

// The export's wait is a minute unless a shorter one is installed.
TEST(UpgradeExportLimit, IsAMinuteByDefault) {
  set_upgrade_telemetry({});
  EXPECT_EQ(upgrade_telemetry().export_limit, std::chrono::seconds(60));
  EXPECT_EQ(kDefaultExportLimit, std::chrono::seconds(60));
  UpgradeTelemetry shorter;
  shorter.export_limit = std::chrono::seconds(3);
  set_upgrade_telemetry(shorter);
  EXPECT_EQ(upgrade_telemetry().export_limit, std::chrono::seconds(3));
  EXPECT_TRUE(upgrade_telemetry().export_before) << "the other steps keep their defaults";
  set_upgrade_telemetry({});
}

// An export still running at the end of its wait (shortened to 3 s here), against a ring whose
// every window comes 1.5 s late (60 windows): cancelled, waited for until the window in flight
// ends, and the upgrade goes on.
TEST_F(UpgradeAction, AnExportStillRunningAtTheEndOfItsWaitIsCancelledAndTheUpgradeGoesOn) {
  const test::ScopedEnv device_telemetry("OVIX_DEVICE_TELEMETRY_DISABLE", std::nullopt);
  UpgradeTelemetry shorter;
  shorter.export_limit = std::chrono::seconds(3);
  set_upgrade_telemetry(shorter);
  struct Restore {
    ~Restore() { set_upgrade_telemetry({}); }
  } restore;
  start({"--telemetry-ring", "61200", "--ring-fault", "slow:1500"});
  client::testing::LogCapture logs;
  const auto started = std::chrono::steady_clock::now();
  auto outcome = run(file_.string());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(outcome) << outcome.error().message() << "\n" << logs.all();
  EXPECT_TRUE(logs.has(
      "[telemetry] 升级前导出超过 3 s 未完成, 已取消并等它退出, 升级照常: 失败: export cancelled"))
      << logs.all();
  EXPECT_GE(took, std::chrono::seconds(3));
  EXPECT_LT(took, std::chrono::seconds(20))
      << "the export was not cancelled at the end of its wait";
  EXPECT_EQ(std::get_if<UpgradeOutcome>(&*outcome)->firmware_version_after, "0.13.0");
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
  // One byte more than an image may have, as a sparse file: it takes no real disk, and it is
  // refused by its size before anything is read or erased.
  const std::filesystem::path huge = dir_ / "huge.bin";
  std::ofstream(huge).close();
  std::filesystem::resize_file(huge, kMaxFirmwareBytes + 1);
  struct stat huge_stat {};
  ASSERT_EQ(::stat(huge.c_str(), &huge_stat), 0);
  ASSERT_LT(huge_stat.st_blocks * 512, 1 << 20) << "the test file must stay sparse";
  const std::vector<Case> cases = {
      {(dir_ / "missing.bin").string(), "Internal error: Failed to read firmware file '" +
                                            (dir_ / "missing.bin").string() +
                                            "': No such file or directory"},
      {empty.string(), "Internal error: Firmware data is empty"},
      {huge.string(), "Internal error: Firmware data exceeds 4294967295 bytes"},
      {file_.string(),
       "Internal error: Device preparation failed: Flash erase failed (code=0x0009)"},
  };
  for (const Case& c : cases) {
    auto outcome = run(c.path);
    ASSERT_FALSE(outcome) << c.path;
    EXPECT_EQ(outcome.error().message(), c.error);
    EXPECT_FALSE(held_elsewhere(*device_upgrade_lock(serial_))) << c.path;
  }
  EXPECT_TRUE(logs.has("Negotiated upgrade capability: version=1, max_poll_failures=1"))
      << logs.all();
  EXPECT_EQ(ota_results(), std::vector<std::string>(cases.size(), "fail"));  // one per failed run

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

/// Reads the simulator's lines until one contains `needle`; the line, or empty.
std::string line_with(test::SimDevice& sim, const std::string& needle) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    auto line = sim.read_line(1s);
    if (line && line->find(needle) != std::string::npos) return *line;
  }
  return {};
}

// The second-generation hand takes the bundle path: the target the device receives, the
// preflight and the refusals, and the failed nodes named after a node failure; each case on a
// hand of its own.
struct BundleCase {
  const char* name;
  std::vector<std::string> args;
  std::optional<std::uint32_t> bitmap;
  std::string target;  // the bytes the device received, hex; empty: none sent
  std::string error;   // empty: the run succeeds
};
void PrintTo(const BundleCase& c, std::ostream* os) { *os << c.name; }

class UpgradeActionHand : public UpgradeAction, public ::testing::WithParamInterface<BundleCase> {};

TEST_P(UpgradeActionHand, TheHandTakesTheBundlePath) {
  const BundleCase& c = GetParam();
  std::vector<std::string> args = c.args;
  args.push_back("--trace");
  start(args, 3000, "hand2");
  if (HasFatalFailure()) return;
  client::testing::LogCapture logs;
  auto outcome = run(file_.string(), c.bitmap);
  if (c.error.empty()) {
    EXPECT_TRUE(outcome) << outcome.error().message() << "\n" << logs.all();
  } else {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), c.error);
  }
  if (!c.target.empty()) {
    EXPECT_NE(line_with(sim_, R"({"bundle_target":")" + c.target), "") << c.target;
  }
  if (c.bitmap == 0u) {
    EXPECT_FALSE(logs.has_prefix("Preflight")) << logs.all();
  }
  EXPECT_FALSE(held_elsewhere(*device_upgrade_lock(serial_)));
}

INSTANTIATE_TEST_SUITE_P(
    , UpgradeActionHand,
    ::testing::Values(
        BundleCase{"defaults", {}, std::nullopt, "020000efbdf70001", ""},
        BundleCase{"master only", {}, 0u, "0200000000000001", ""},
        BundleCase{"full hand with a fingertip offline",
                   {"--full-hand", "--tactile-offline", "index"},
                   std::nullopt,
                   "020000ffffffff01",
                   ""},
        BundleCase{"node offline",
                   {"--node-offline", "5"},
                   0x21u,
                   "",
                   "Node offline: the target node is not on the bus, so the request was never sent "
                   "(check that the "
                   "node is connected and powered; retrying will not help): upgrade aborted: 1 "
                   "node(s) offline: "
                   "index_S1 (B1N1); check the node connection or exclude it with slave_bitmap"},
        BundleCase{"target refused",
                   {"--bundle-reply", "OK", "--bundle-refuse", "13"},
                   std::nullopt,
                   "020000efbdf70001",
                   "Internal error: device rejected upgrade target: Firmware product does not "
                   "match this device "
                   "(code=0x000D)"},
        BundleCase{"no reason",
                   {"--bundle-reply", "no"},
                   std::nullopt,
                   "020000efbdf70001",
                   "Internal error: device rejected upgrade target (no reason reported)"},
        BundleCase{"node failure",
                   {"--upgrade-fault", "fail:12", "--slave-failed", "2:3:257"},
                   std::nullopt,
                   "020000efbdf70001",
                   "Internal error: Device upgrade failed: Slave upgrade failed (joint/tactile "
                   "node failure) "
                   "(code=0x000C); failed nodes: B2N3 (code=0x0101)"}),
    [](const ::testing::TestParamInfo<BundleCase>& info) {
      return test::param_name(info.param.name);
    });

TEST(ZenohChunk, EnvironmentValues) {
  const std::vector<std::pair<const char*, std::uint64_t>> cases = {
      {nullptr, 1400}, {"", 1400},     {"0", 1400},
      {"-1", 1400},    {"abc", 1400},  {"12x", 1400},
      {"+2048", 2048}, {"2000", 2000}, {"99999999999999999999999", 1400},
      {"+", 1400}};
  for (const auto& [value, chunk] : cases)
    EXPECT_EQ(zenoh_chunk_size(value), chunk) << (value ? value : "unset");
}

}  // namespace
}  // namespace ovix::sdk
