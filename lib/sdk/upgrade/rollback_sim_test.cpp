// The "rollback" action through ExecuteBuilder against the simulated second-generation hand on
// loopback, at the procedure's own budgets: the whole switch with its readback, the refusals
// before the lock, module failures, the health check after the switch, a master that never
// comes back, and each readback that does not confirm the switch.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "client/stop_deadline.hpp"
#include "client/testing/log_capture.hpp"
#include "core/compact/compact.hpp"
#include "sdk/action_executors.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "sdk/upgrade/rollback_executor.hpp"
#include "sdk/upgrade/upgrade_executor.hpp"
#include "sdk/upgrade/upgrade_lock.hpp"
#include "support/own_process.hpp"
#include "support/param_name.hpp"
#include "support/run_task.hpp"
#include "support/sim/launch.hpp"
#include "support/sim/loopback_scan.hpp"

namespace ovix::sdk {
namespace {

struct RollbackRun {
  Result<ActionOutcome, SdkError> outcome = fail(SdkError::disconnected());
  std::vector<unsigned> percents;
  std::vector<std::string> messages;
  std::string text() const {
    const auto* document = outcome ? std::get_if<TextActionOutcome>(&*outcome) : nullptr;
    return document ? document->text : std::string();
  }
};

std::vector<std::string> without_tactile() {
  std::vector<std::string> args;
  for (const char* finger : {"thumb", "index", "middle", "ring", "pinky"}) {
    args.push_back("--tactile-offline");
    args.push_back(finger);
  }
  return args;
}

class RollbackSim : public ::testing::Test {
 protected:
  /// Starts a hand at 2.8.0 with a valid 2.7.0 backup, no fingertip modules, and `extra`.
  void start(std::vector<std::string> extra, bool tactile = false) {
    static int n = 0;
    name_ = "rollback_sim_" + std::to_string(++n);
    serial_ = "SIM-HAND-R" + std::to_string(100 + n);
    std::vector<std::string> args{
        "--device-layer", "--rollback",   "--backup", "2.7.0",       "--fw", "2.8.0",  "--sn",
        serial_,          "--process-ms", "500",      "--reboot-ms", "300",  "--trace"};
    if (!tactile) {
      const auto none = without_tactile();
      args.insert(args.end(), none.begin(), none.end());
    }
    args.insert(args.end(), extra.begin(), extra.end());
    sim_ = test::start_sim("hand2", args);
    ASSERT_FALSE(sim_.address.empty());
    SdkConnectOptions options;
    options.auto_time_sync_interval_ms = std::nullopt;
    options.zenoh_sharing = false;
    auto device = SdkManager::global().connect(name_, ByAddress{sim_.address}, options);
    ASSERT_TRUE(device) << device.error().message();
    device_.emplace(std::move(*device));
  }
  void TearDown() override { stop(); }
  void stop() {
    device_.reset();
    if (!name_.empty()) (void)SdkManager::global().disconnect(name_);
    name_.clear();
  }
  RollbackRun run(std::optional<ActionParamValue> bitmap = std::nullopt) {
    install_action_executors();
    ExecuteBuilder builder(*device_, "rollback");
    builder.extra(test::loopback_scan(sim_.address));
    if (bitmap) builder.param("slave_bitmap", *bitmap);
    RollbackRun out;
    builder.on_progress([&out](const FeedbackEvent& e) {
      EXPECT_EQ(e.name, "rollback");
      if (auto v = e.values.find("percent"); v != e.values.end()) {
        out.percents.push_back(*core::compact_decode<std::uint8_t>(v->second.bytes));
      }
      if (auto v = e.values.find("message"); v != e.values.end()) {
        out.messages.push_back(*core::compact_decode<std::string>(v->second.bytes));
      }
    });
    out.outcome = test::run_task(std::move(builder).run());
    EXPECT_FALSE(held_elsewhere(*device_upgrade_lock(serial_))) << "the lock is free after the run";
    return out;
  }

  testing::TestHome home_;
  test::SimDevice sim_;
  std::string name_, serial_;
  std::optional<OvixDevice> device_;
};

constexpr const char* kJointsBitmap = "slave_bitmap = 16236015\n";  // 0x00F7BDEF

TEST_F(RollbackSim, TheHandSwitchesBackAndTheReadbackConfirmsIt) {
  start({});
  client::testing::LogCapture logs;
  const RollbackRun r = run();
  ASSERT_TRUE(r.outcome) << r.outcome.error().message() << "\n" << logs.all();
  const std::string text = r.text();
  EXPECT_TRUE(text.starts_with(kJointsBitmap)) << text;
  EXPECT_NE(text.find("[before]\nfirmware_version = \"2.8.0\"\nmaster_version_detail_hex = "
                      "\"0x004d415354455201020303\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[after]\nfirmware_version = \"2.7.0\"\nmaster_version_detail_hex = "
                      "\"0x014d415354455201020303\""),
            std::string::npos)
      << text;
  EXPECT_TRUE(logs.has("Rollback slave bitmap: 0x00F7BDEF (online bitmap cropped to 0x01FFFFFF)"))
      << logs.all();
  EXPECT_TRUE(logs.has("Master firmware version changed: 2.8.0 -> 2.7.0"));
  // 78: right before the master's command goes out, so that a caller knows whether it went.
  const std::vector<unsigned> expected = {0, 1, 10, 70, 75, 78, 80, 85, 90, 98, 100};
  EXPECT_EQ(r.percents, expected);
  ASSERT_EQ(r.messages.size(), expected.size());
  EXPECT_EQ(r.messages[5], "Telling the master to switch...");
  EXPECT_EQ(r.messages[3], "Rolling back: 20 of 20");
  ASSERT_FALSE(r.messages.empty());
  EXPECT_TRUE(r.messages.back().starts_with("Rollback completed in ")) << r.messages.back();
}

// A process that has begun to stop (no put-back holding the stop off) tells the hand to switch
// nothing: the procedure ends before the modules' command, or, with no module to roll back,
// before the master's. A caller that lets a rollback run on past its stop opens a put-back
// first. Each case in a process of its own: the stop is the process's for good.
TEST_F(RollbackSim, AProcessThatBeganToStopTellsTheHandNothing) {
  struct Case {
    const char* name;
    std::optional<ActionParamValue> bitmap;
  };
  const Case cases[] = {{"modules", std::nullopt}, {"master only", ActionParamValue::from_u32(0)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::in_own_process([&] {
      start({});
      // A long bound: the procedure's reads before its first switch still answer.
      client::begin_stop_deadline(std::chrono::seconds(10));
      const RollbackRun r = run(c.bitmap);
      ASSERT_FALSE(r.outcome) << r.text();
      EXPECT_EQ(r.outcome.error().message(),
                "Internal error: Rollback stopped before the hand was told to switch.");
      EXPECT_FALSE(sim_.wait_for("\"slave_rollback\"", std::chrono::milliseconds(300)));
      EXPECT_FALSE(sim_.wait_for("\"master_rollback\"", std::chrono::milliseconds(300)));
      stop();
    });
  }
}

// The procedure's paths that still end confirmed, each on a hand of its own.
struct ConfirmedPath {
  std::string name;
  std::vector<std::string> args;
  std::optional<ActionParamValue> bitmap;
  std::string log;       // a line the run logs
  unsigned percent = 0;  // a progress percent the run reports (0: none asked)
  std::string bitmap_line = kJointsBitmap;
};
void PrintTo(const ConfirmedPath& c, std::ostream* os) { *os << c.name; }

class RollbackSimPaths : public RollbackSim, public ::testing::WithParamInterface<ConfirmedPath> {};

TEST_P(RollbackSimPaths, PathsThatStillConfirm) {
  const ConfirmedPath& c = GetParam();
  start(c.args);
  if (HasFatalFailure()) return;
  client::testing::LogCapture logs;
  const RollbackRun r = run(c.bitmap);
  ASSERT_TRUE(r.outcome) << r.outcome.error().message() << "\n" << logs.all();
  EXPECT_TRUE(r.text().starts_with(c.bitmap_line)) << r.text();
  // The end of the run: the backup version is the one read back afterwards.
  EXPECT_NE(r.text().find("[after]\nfirmware_version = \"2.7.0\"\n"), std::string::npos)
      << r.text();
  ASSERT_FALSE(r.messages.empty());
  EXPECT_TRUE(r.messages.back().starts_with("Rollback completed in ")) << r.messages.back();
  EXPECT_EQ(r.percents.back(), 100u);
  EXPECT_TRUE(logs.has(c.log)) << logs.all();
  if (c.percent != 0) {
    EXPECT_NE(std::find(r.percents.begin(), r.percents.end(), c.percent), r.percents.end());
  }
}

INSTANTIATE_TEST_SUITE_P(
    , RollbackSimPaths,
    ::testing::Values(
        ConfirmedPath{"master only",
                      {},
                      ActionParamValue::from_u32(0),
                      "slave_bitmap = 0 (master only, D3): skipping the slave rollback phase",
                      0,
                      "slave_bitmap = 0\n"},
        ConfirmedPath{
            "mistyped bitmap",
            {},
            ActionParamValue{4, core::compact_to_bytes(std::uint64_t{1})},
            "upgrade: param 'slave_bitmap' present but type mismatch (expected u32), ignored"},
        ConfirmedPath{"modules idle past the grace",
                      {"--rollback-fault", "modules-idle"},
                      std::nullopt,
                      "Slave rollback: global=0 20/20 done, 0 failed (4s)"},
        // Switched at once with no word of it: idle, none done, no rolled-back bit.
        ConfirmedPath{"modules switched quietly",
                      {"--rollback-fault", "modules-quiet"},
                      std::nullopt,
                      "Slave rollback: global=0 0/20 done, 0 failed (2s)"},
        // Idle past the grace, then rolled back: waited for while none had switched.
        ConfirmedPath{"modules idle past the grace, then rolled back",
                      {"--rollback-fault", "modules-late"},
                      std::nullopt,
                      "Slave rollback: modules idle and none switched yet; waiting for them"},
        // The modules' versions refused once as their step is read back: read again.
        ConfirmedPath{"modules' versions refused once after their step",
                      {"--refuse-get-once", "slave_version:1"},
                      std::nullopt,
                      "Failed to read slave_version: Resource busy: Device returned error: Device "
                      "busy (0x000C); retry 1/2 in 1000ms"},
        ConfirmedPath{"short module status",
                      {"--rollback-fault", "short-status"},
                      std::nullopt,
                      "slave_upgrade_status response too short, retrying"},
        ConfirmedPath{"health reboots once more",
                      {"--health-after", "6,1"},
                      std::nullopt,
                      "Device will reboot again, waiting...",
                      94},
        ConfirmedPath{"health RollbackFailed",
                      {"--health-after", "5"},
                      std::nullopt,
                      "Health check did not complete; requiring complete slot verification",
                      96}),
    [](const ::testing::TestParamInfo<ConfirmedPath>& info) {
      return test::param_name(info.param.name);
    });

// Refused before the lock: nothing is sent to the device.
TEST_F(RollbackSim, RefusalsBeforeAnythingIsSent) {
  std::vector<std::string> no_joints;
  for (unsigned bit = 0; bit < 25; ++bit) {
    if (bit % 5 == 4) continue;
    no_joints.push_back("--node-offline");
    no_joints.push_back(std::to_string(bit));
  }
  struct Case {
    std::vector<std::string> args;
    bool tactile;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{},
       true,
       "Unsupported operation: Rollback does not support hands with tactile modules yet."},
      {no_joints, false, "Internal error: No modules are online; nothing to roll back."},
  };
  for (const Case& c : cases) {
    stop();
    start(c.args, c.tactile);
    if (HasFatalFailure()) return;
    const RollbackRun r = run();
    ASSERT_FALSE(r.outcome);
    EXPECT_EQ(r.outcome.error().message(), c.error);
    EXPECT_FALSE(sim_.wait_for("rollback", std::chrono::milliseconds(300)));
  }
  // A device without the rollback resources, with the lock held elsewhere: the resources first.
  stop();
  name_ = "rollback_sim_plain";
  sim_ = test::start_sim("hand2", {"--device-layer", "--upgrade", "--sn", "SIM-HAND-PLAIN"});
  serial_ = "SIM-HAND-PLAIN";
  auto device = SdkManager::global().connect(name_, ByAddress{sim_.address}, SdkConnectOptions{});
  ASSERT_TRUE(device) << device.error().message();
  device_.emplace(std::move(*device));
  auto held = acquire_upgrade_lock("other", serial_);
  ASSERT_TRUE(held);
  install_action_executors();
  auto outcome = test::run_task(ExecuteBuilder(*device_, "rollback").run());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "Path not found: slave_rollback_control");
}

// The failures, each on a hand of its own with its fault, and the error that names what is in
// doubt.
struct InDoubt {
  std::vector<std::string> args;
  std::string error;
  unsigned highest = 0;     // the highest progress percent reported before the failure
  bool master_told = true;  // the hand was told to switch its master
};
void PrintTo(const InDoubt& c, std::ostream* os) {
  for (std::size_t i = 0; i < c.args.size(); ++i) *os << (i == 0 ? "" : " ") << c.args[i];
}

class RollbackSimFailures : public RollbackSim, public ::testing::WithParamInterface<InDoubt> {};

TEST_P(RollbackSimFailures, FailuresNameWhatIsInDoubt) {
  const InDoubt& c = GetParam();
  start(c.args);
  if (HasFatalFailure()) return;
  client::testing::LogCapture logs;
  const RollbackRun r = run();
  ASSERT_FALSE(r.outcome) << r.text();
  EXPECT_EQ(r.outcome.error().message(), c.error) << logs.all();
  EXPECT_TRUE(r.percents.empty() || r.percents.back() != 100u)
      << "a failed run never reports completion";
  // The command reads a failure past 79 % as a switch that may have happened.
  EXPECT_EQ(r.percents.empty() ? 0u : *std::max_element(r.percents.begin(), r.percents.end()),
            c.highest);
  EXPECT_EQ(
      sim_.wait_for("\"master_rollback\"", std::chrono::milliseconds(c.master_told ? 1000 : 300)),
      c.master_told);
}

/// The modules' command answered that the hand holds no session of ours: it may have taken
/// the command before it let the session go.
constexpr const char* kRefusedAnswer =
    "Internal error: Rollback outcome unconfirmed: the answer to the command that told the "
    "hand's modules to roll back was lost (Internal error: Protocol error: Device returned error: "
    "Session not found (0x0011)), and none of them had switched to its backup firmware by the "
    "grace; they may still switch, the master was not switched.";

constexpr const char* kRollbackUnconfirmedText =
    "Internal error: Rollback outcome unconfirmed. Check the firmware versions before retrying.";

INSTANTIATE_TEST_SUITE_P(
    , RollbackSimFailures,
    ::testing::Values(
        InDoubt{{"--rollback-fault", "modules-fail", "--slave-failed", "1:2:259"},
                "Internal error: Rollback failed: the hand's modules reported their "
                "rollback failed (Failed modules: B1N2 (code=0x0103)), and none of "
                "them switched to its backup firmware, read back, so the master was "
                "not told; the hand was not changed.",
                67,
                false},
        InDoubt{{"--rollback-fault", "modules-fail"},
                "Internal error: Rollback failed: the hand's modules reported their "
                "rollback failed (Failed modules: unknown nodes), and none of them "
                "switched to its backup firmware, read back, so the master was not "
                "told; the hand was not changed.",
                67,
                false},
        // The modules' command answered that the hand holds no session (status
        // 17), or lost on the way, every copy of it: the modules stay idle past the
        // grace, none switched, and they may still: the master is not told.
        InDoubt{{"--rollback-fault", "modules-refused"}, kRefusedAnswer, 10, false},
        InDoubt{{"--rollback-fault", "modules-lost"},
                "Internal error: Rollback outcome unconfirmed: the answer to the command "
                "that told the hand's modules to roll back was lost (Operation "
                "timeout - device not responding), and none of them had switched to "
                "its backup firmware by the grace; they may still switch, the master "
                "was not switched.",
                10,
                false},
        InDoubt{{"--health-after", "2"},
                "Internal error: Health check failed: NodesOffline (status=2)",
                90},
        InDoubt{{"--rollback-fault", "master-same"}, kRollbackUnconfirmedText, 98},
        InDoubt{{"--rollback-fault", "master-state"}, kRollbackUnconfirmedText, 98},
        InDoubt{{"--rollback-fault", "master-bytes"}, kRollbackUnconfirmedText, 98},
        InDoubt{{"--rollback-fault", "slave-missing"}, kRollbackUnconfirmedText, 98},
        InDoubt{{"--rollback-fault", "slave-twice"}, kRollbackUnconfirmedText, 98},
        // What the modules run after their step decides: a bit left by an
        // earlier rollback does not make a refused command taken; modules that
        // switched in part (one kept its slot though the status said done, or
        // only two fingers' switched in silence) leave the master untold; and
        // versions that cannot be read then, or that leave a module out, leave
        // the outcome unconfirmed.
        InDoubt{{"--rollback-fault", "modules-refused", "--rollback-fault", "stale-bits"},
                kRefusedAnswer,
                10,
                false},
        InDoubt{{"--rollback-fault", "slave-same"},
                "Internal error: Rollback failed; the hand is only partially rolled "
                "back. Failed modules: B0N1 (not switched); the master was not "
                "told.",
                70,
                false},
        InDoubt{{"--rollback-fault", "modules-part"},
                "Internal error: Rollback failed; the hand is only partially rolled "
                "back. Failed modules: B2N1, B2N2, B2N3, B2N4, B3N1, B3N2, B3N3, "
                "B3N4, B4N1, B4N2, B4N3, B4N4 (not switched); the master was not "
                "told.",
                10,
                false},
        InDoubt{{"--rollback-fault", "modules-unlisted"},
                "Internal error: Rollback outcome unconfirmed: the hand's module "
                "versions do not show which modules switched to their backup "
                "firmware; the master was not switched.",
                70,
                false},
        InDoubt{{"--refuse-get-after", "slave_version:1"},
                "Internal error: Rollback outcome unconfirmed: which of the hand's "
                "modules switched to their backup firmware could not be read "
                "(Resource busy: Device returned error: Device busy (0x000C)); the "
                "master was not switched.",
                70,
                false}),
    [](const ::testing::TestParamInfo<InDoubt>& info) {
      std::string joined;
      for (const std::string& a : info.param.args) joined += a + " ";
      return test::param_name(joined);
    });

// The link lost for good at a step whose own deadline is shorter than the hand's reconnect
// budget (30 s): that deadline ends the search for the hand, and the failure says what the link's
// loss leaves, the master not told. Each deadline is shortened here so that it ends first; the
// command's rows at the defaults are in tests/e2e/rollback_test.cpp.
TEST_F(RollbackSim, ALinkLostForGoodEndsByItsStepsOwnDeadline) {
  struct Case {
    const char* step;
    const char* freeze;  // --rollback-freeze: the step the hand falls silent in
    std::uint64_t RollbackContext::*deadline;  // the step's own deadline...
    std::uint64_t shortened_ms;                // ...shortened to this
    const char* error;
  };
  const Case cases[] = {
      {"as the rolled-back modules come back online", "joints:600000",
       &RollbackContext::joints_online_timeout_ms, 6000,
       "Internal error: Lost the link to the hand while its modules came back online, and it "
       "was not found again; the master was not switched. The hand's modules run their backup "
       "firmware (read back after their step): a rollback run again would switch them back."},
      {"while the modules roll back: they may have switched", "modules:600000",
       &RollbackContext::slave_rollback_timeout_ms, 8000,
       "Internal error: Rollback outcome unconfirmed: lost the link to the hand while its "
       "modules rolled back, and it was not found again; the modules may have switched to "
       "their backup firmware, the master was not switched."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    start({"--rollback-freeze", c.freeze});
    if (HasFatalFailure()) return;
    RollbackContext context = RollbackContext::create(*device_, std::nullopt);
    context.discovery = test::loopback_scan(sim_.address);
    context.*c.deadline = c.shortened_ms;
    ASSERT_EQ(context.master_reconnect_timeout_ms, 30000u);
    const auto started = std::chrono::steady_clock::now();
    const auto result = test::run_task(rollback_firmware(context));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    // The step's few seconds and its shortened deadline, with room for a loaded machine; the
    // hand's reconnect budget alone would take 30 s after the link's loss.
    EXPECT_LT(took, std::chrono::seconds(25));
    EXPECT_FALSE(sim_.wait_for("\"master_rollback\"", std::chrono::milliseconds(300)));
    stop();
  }
}

// An acknowledged command whose modules sit idle with none switched to the end of their budget
// (shortened here below the 9 s they take; at the default they are waited for and switch, the
// command's row "modules idle past the grace, then rolled back"): the wait is reported as it
// begins, and the failure says what the modules' versions read back show, not that the hand
// did not take the command it acknowledged.
TEST_F(RollbackSim, ModulesIdleToTheEndOfTheirBudgetAreReadBack) {
  start({"--rollback-fault", "modules-late"});
  if (HasFatalFailure()) return;
  RollbackContext context = RollbackContext::create(*device_, std::nullopt);
  context.discovery = test::loopback_scan(sim_.address);
  context.slave_rollback_timeout_ms = 7000;
  std::vector<std::string> messages;
  context.progress = [&messages](const UpgradeProgress& p) { messages.emplace_back(p.message); };
  const auto result = test::run_task(rollback_firmware(context));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Internal error: The hand's modules run the firmware they ran: read back after the "
            "command to roll back (the hand acknowledged it), none of them is on its backup "
            "firmware, so the master was not told; the hand was not changed.");
  const bool said = std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
    return m.starts_with(rollback_stage::kWaitingForModulesToBegin);
  });
  EXPECT_TRUE(said) << "the wait for the idle modules was reported";
  EXPECT_FALSE(sim_.wait_for("\"master_rollback\"", std::chrono::milliseconds(300)));
}

TEST_F(RollbackSim, AMasterThatNeverComesBackLeavesTheStateUnknown) {
  start({"--net-admin", "--reboot-to", "never"});
  if (HasFatalFailure()) return;
  const auto started = std::chrono::steady_clock::now();
  const RollbackRun r = run();
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error().message(),
            "Internal error: MasterStateUnknown: rollback state is unconfirmed; the hand may be "
            "partially rolled "
            "back. Check the firmware versions before retrying.");
  // The hand's reconnect budget: 30 s after the 2 s reboot delay.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(32));
  EXPECT_EQ(r.percents.back(), 85u);
}

}  // namespace
}  // namespace ovix::sdk
