// The calibrate action against the simulated glove on loopback: the refusals before anything is
// subscribed, and a run cancelled during collection, whose recording ends "cancelled".

#include <gtest/gtest.h>

#include <thread>

#include "base/json/reader.hpp"
#include "sdk/execute/calibrate/calibrate_executor.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "sdk/storage/user_registry.hpp"
#include "support/mcap/reader.hpp"
#include "support/run_task.hpp"
#include "support/sim/launch.hpp"

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;

// Only these two options are set: the time-sync interval is emptied and zenoh sharing turned off.
// The rest keep their defaults.
SdkConnectOptions loopback_options() {
  SdkConnectOptions o;
  o.auto_time_sync_interval_ms = std::nullopt;
  o.zenoh_sharing = false;
  return o;
}

// Members are destroyed in reverse order, so the device handle goes before the simulator it is
// connected to, and the test home goes last.
class CalibrateSim : public ::testing::Test {
 protected:
  void connect(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--device-layer", "--sn", serial_};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_ = test::start_sim("glove", args);
    ASSERT_FALSE(sim_.address.empty());
    auto device = SdkManager::global().connect("calib_glove", ByAddress{sim_.address}, loopback_options());
    ASSERT_TRUE(device) << device.error().message();
    device_.emplace(std::move(*device));
  }
  void TearDown() override {
    // A test that has already disconnected must also reset `device_`, or the name would be
    // disconnected a second time here and the check would fail.
    if (device_) EXPECT_TRUE(SdkManager::global().disconnect("calib_glove"));
  }
  // Calls the executor directly instead of through a device request, so what comes back is the
  // action's own result. `device_` must be set, so `connect` comes first.
  Result<ActionOutcome, SdkError> run(ActionParams params, base::channel::CancellationToken cancel = {},
                                      ProgressCallback progress = {}) {
    ExecutorRun r{*device_, std::move(params), std::move(cancel), std::move(progress), {}};
    return test::run_task(run_calibrate(std::move(r)));
  }

  testing::TestHome home_;
  // The process id keeps test processes that run side by side on different serials, barring equal
  // last digits: pid 1234567 gives "SIM-CAL-34567".
  std::string serial_ = "SIM-CAL-" + std::to_string(::getpid() % 100000);
  test::SimDevice sim_;
  std::optional<OvixDevice> device_;
};

TEST_F(CalibrateSim, TheDefaultUserAndBadParametersAreRefusedBeforeAnyRecording) {
  connect();
  auto refused = run({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), 0x4108u);
  EXPECT_TRUE(refused.error().detail().starts_with("Default SDK user cannot run calibrate."));
  // The default user is still active here, so 0x410A instead of 0x4108 shows that the parameters
  // are checked before the user.
  auto bad = run({{"recording_source", ActionParamValue::from_string("cli")}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), 0x410Au);
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".ovix" / "calibration"));
}

// What the glove does wrong, and the code and text it ends the action with; nothing is
// collected, so no recording is left.
TEST_F(CalibrateSim, AGloveThatAnswersWronglyEndsTheActionWithItsCode) {
  struct Case {
    std::vector<std::string> sim;
    std::uint32_t code;
    // Only the start of the error text is compared. The second case stops at ": ", since what
    // follows is the reason for the failed rate change.
    std::string message;
  };
  const Case cases[] = {
      {{"--glove-hand-side", "Left"},
       0x4205,
       "Execute error [calibrate] (0x4205): device returned unknown hand_side \"Left\"; expected \"left\" or "
       "\"right\". Fix the device-side metadata before retrying calibrate."},
      {{"--refuse-rate", "emf_raw_data"},
       0x4109,
       "Execute error [calibrate] (0x4109): failed to force 'emf_poses' to full rate before collection (previous "
       "'emf_raw_data' rate: device default): "},
  };
  // Without a user of its own the action would end with 0x4108 before it looked at the glove's
  // answers.
  auto user = create_sdk_user("tester", std::nullopt, std::nullopt);
  ASSERT_TRUE(user) << user.error().message();
  ASSERT_TRUE(SdkManager::global().switch_user(user->user_id));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sim[0]);
    connect(c.sim);
    auto result = run({});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), c.code);
    EXPECT_TRUE(result.error().message().starts_with(c.message)) << result.error().message();
    // Each case needs a new simulator under the same device name. The name is released while the
    // old simulator still runs, then the handle and the simulator are dropped. The empty `device_`
    // also tells TearDown that nothing is left to disconnect.
    EXPECT_TRUE(SdkManager::global().disconnect("calib_glove"));
    device_.reset();
    sim_ = {};
  }
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".ovix" / "calibration" / "recordings"));
}

TEST_F(CalibrateSim, CancellingDuringCollectionEndsTheRunCancelled) {
  auto user = create_sdk_user("tester", std::nullopt, std::nullopt);
  ASSERT_TRUE(user) << user.error().message();
  ASSERT_TRUE(SdkManager::global().switch_user(user->user_id));
  connect();
  base::channel::CancellationToken cancel;
  std::vector<std::string> states;
  std::mutex mutex;
  // The thread cancels its own copy of the token while the run holds another, so the test relies
  // on copies sharing one state.
  std::thread canceller([cancel] {
    // The delay must end after collection has begun: a cancel before that would leave no feedback
    // states and no recorded messages for the checks below.
    std::this_thread::sleep_for(1500ms);
    cancel.cancel();
  });
  auto result = run({{"recording_source", ActionParamValue::from_string("ovix_cli")}}, cancel,
                    [&](const FeedbackEvent& e) {
                      std::lock_guard lock(mutex);
                      states.push_back(e.string("state").value_or("?"));
                    });
  // Joined before the first ASSERT, because a failing ASSERT returns at once and destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Execute error [calibrate] (0x4103): Calibration cancelled by user");
  EXPECT_FALSE(states.empty());  // the waving hand never holds the pinch: waiting_stable only
  for (const auto& s : states) EXPECT_EQ(s, "waiting_stable");

  const auto root = home_.path() / ".ovix" / "calibration" / "recordings";
  std::vector<std::filesystem::path> runs;
  for (const auto& e : std::filesystem::directory_iterator(root)) runs.push_back(e.path());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(runs[0].filename().string().find("-ovix_cli-"), std::string::npos);
  auto manifest = base::json::parse(test::mcap::read_file_bytes((runs[0] / "manifest.json").string()));
  ASSERT_TRUE(manifest);
  const auto& m = manifest->as_object();
  EXPECT_EQ(m.find("status")->as_string(), "cancelled");
  EXPECT_TRUE(m.find("ended_at")->is_string());
  EXPECT_EQ(m.find("sdk_user_id")->as_string(), user->user_id);
  // A cancelled run must still finish its recording: the file has to open through its index and
  // hold messages.
  auto full = test::mcap::read_indexed(test::mcap::read_file_bytes((runs[0] / "full.mcap").string()));
  ASSERT_TRUE(full) << full.error();
  EXPECT_FALSE(full->messages.empty());
  EXPECT_FALSE(std::filesystem::exists(user_hand_model_path(user->user_id, HandSide::Left).value()));
}

}  // namespace
}  // namespace ovix::sdk
