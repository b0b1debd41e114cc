// The calibrate action against the simulated glove on loopback: the refusals before anything is
// subscribed, and a run cancelled during collection, whose recording ends "cancelled".

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "base/json/reader.hpp"
#include "sdk/calibration/hand_model/calibrate_executor.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "sdk/storage/paths.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "sdk/storage/user_registry.hpp"
#include "support/mcap/reader.hpp"
#include "support/param_name.hpp"
#include "support/run_task.hpp"
#include "support/sim/launch.hpp"
#include "support/sim/scenarios/calibration_session.hpp"

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;

SdkConnectOptions loopback_options() {
  SdkConnectOptions o;
  o.auto_time_sync_interval_ms = std::nullopt;
  o.zenoh_sharing = false;
  return o;
}

// A way the run fails after the collection: the fit replaced, the models folder blocked, the
// user switched at the last pose or the run cancelled while the fit runs, and the error it ends
// with.
struct AfterCollectionFailure {
  // Shown by PrintTo on a failure and turned into the test's name, so it must differ from row to
  // row.
  const char* name;
  bool block_models;
  bool switch_user;
  std::uint32_t code;
  // The start of the expected message; a row may stop before the part that names the underlying
  // cause.
  std::string message;
  // Left empty, it keeps lib/korvel's own fit in place for the run.
  CalibrateFit fit;
  // Copies of a token share one state, so a fit that captured a copy can cancel the run that was
  // given this one.
  base::channel::CancellationToken cancel = {};  // the run's
};
// GoogleTest finds this by its name and prints the row's name in place of the struct's raw bytes.
void PrintTo(const AfterCollectionFailure& c, std::ostream* os) { *os << c.name; }

// The failures after the collection take the failure as their parameter.
class CalibrateSim : public ::testing::TestWithParam<AfterCollectionFailure> {
 protected:
  // Starts a simulated left-or-as-told glove with the extra options and connects to it under one
  // fixed id. A test that connects again must first disconnect and drop the old handle, as the
  // loop over misbehaving gloves does.
  void connect(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--device-layer", "--sn", serial_};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_ = test::start_sim("glove", args);
    ASSERT_FALSE(sim_.address.empty());
    auto device =
        SdkManager::global().connect("calib_glove", ByAddress{sim_.address}, loopback_options());
    ASSERT_TRUE(device) << device.error().message();
    device_.emplace(std::move(*device));
  }
  // The manager is global and outlives the fixture, so the id has to be released before the next
  // test connects under it. An empty `device_` means that there was no connection or that the test
  // has already closed it.
  void TearDown() override {
    if (device_) {
      EXPECT_TRUE(SdkManager::global().disconnect("calib_glove"));
    }
  }
  // Calls the action's body directly and waits for the coroutine to end, so the caller gets the
  // finished result. By default the token is never cancelled and no progress is reported.
  Result<ActionOutcome, SdkError> run(ActionParams params,
                                      base::channel::CancellationToken cancel = {},
                                      ProgressCallback progress = {}) {
    ExecutorRun r{*device_, std::move(params), std::move(cancel), std::move(progress), {}};
    return test::run_task(run_calibrate(std::move(r)));
  }

  // Members are destroyed in reverse order: the device handle goes first, then the simulator, and
  // the home folder last, after what may still use it.
  testing::TestHome home_;
  // The process id keeps test processes running side by side on different serials; 123456, for
  // example, gives SIM-CAL-23456.
  std::string serial_ = "SIM-CAL-" + std::to_string(::getpid() % 100000);
  test::SimDevice sim_;
  std::optional<OvixDevice> device_;
};

TEST_F(CalibrateSim, TheDefaultUserAndBadParametersAreRefusedBeforeAnyRecording) {
  connect();
  // No user has been switched to, so the default one is current and the action ends with 0x4108.
  auto refused = run({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), 0x4108u);
  EXPECT_TRUE(refused.error().detail().starts_with("Default SDK user cannot run calibrate."));
  // The default user is still current, yet the answer is 0x410A and not 0x4108: parameters are
  // checked before the user.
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
    std::string message;
  };
  const Case cases[] = {
      {{"--glove-hand-side", "Left"},
       0x4205,
       "Execute error [calibrate] (0x4205): device returned unknown hand_side \"Left\"; expected "
       "\"left\" or "
       "\"right\". Fix the device-side metadata before retrying calibrate."},
      // The glove's EMF path reads the side when emf_poses is subscribed: the subscription fails.
      {{"--refuse-get", "hand_side"},
       0x4100,
       "Execute error [calibrate] (0x4100): Failed to subscribe to emf_poses: Resource busy: "
       "Device returned error: "
       "Device busy (0x000C)"},
      // The side read by emf_poses' pipeline is answered; the action's own GET is refused.
      {{"--refuse-get-after", "hand_side:1"},
       0x4204,
       "Execute error [calibrate] (0x4204): Failed to GET hand_side from device: Resource busy: "
       "Device returned "
       "error: Device busy (0x000C)"},
      {{"--refuse-rate", "emf_raw_data"},
       0x4109,
       "Execute error [calibrate] (0x4109): failed to force 'emf_poses' to full rate before "
       "collection (previous "
       "'emf_raw_data' rate: device default): "},
  };
  // Without a user of its own, each row would end at the default user's refusal, 0x4108, before
  // reaching the glove's fault.
  auto user = create_sdk_user("tester", std::nullopt, std::nullopt);
  ASSERT_TRUE(user) << user.error().message();
  ASSERT_TRUE(SdkManager::global().switch_user(user->user_id));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sim[0]);
    connect(c.sim);
    auto result = run({});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), c.code);
    // Only the start is compared, since the 0x4109 row stops at the colon before the cause.
    EXPECT_TRUE(result.error().message().starts_with(c.message)) << result.error().message();
    // The connection is closed, then the handle dropped, then the simulator replaced, so that the
    // next row can connect under the same id. The empty handle also keeps TearDown from
    // disconnecting a second time.
    EXPECT_TRUE(SdkManager::global().disconnect("calib_glove"));
    device_.reset();
    sim_ = {};
  }
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".ovix" / "calibration" / "recordings"));
}

// A registry that cannot be read when the glove connects leaves its store bound to no user.
TEST_F(CalibrateSim, AGloveConnectedWithoutAUserHasNoUserForTheAction) {
  auto user = create_sdk_user("tester", std::nullopt, std::nullopt);
  ASSERT_TRUE(user) << user.error().message();
  ASSERT_TRUE(SdkManager::global().switch_user(user->user_id));
  const auto registry = user_registry_path();
  // The order matters: the switch above needs a readable registry, and the connection below must
  // meet the broken one. Spoiling the file after connecting would leave the store already bound to
  // the user.
  std::ofstream(registry, std::ios::trunc) << "current_user_id = [ not toml\n";
  connect();
  auto result = run({});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), 0x4104u);
  EXPECT_EQ(result.error().message(),
            "Execute error [calibrate] (0x4104): SDK user is not available: Internal error: SDK "
            "user is not available");
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".ovix" / "calibration" / "recordings"));
}

// The user the glove's store names is gone from the registry by the time the action starts.
TEST_F(CalibrateSim, AUserRemovedAfterConnectingIsNotAvailable) {
  auto user = create_sdk_user("leaving", std::nullopt, std::nullopt);
  ASSERT_TRUE(user) << user.error().message();
  ASSERT_TRUE(SdkManager::global().switch_user(user->user_id));
  connect();
  // The store was bound to this user on connecting and still names the id, so the lookup fails
  // with 0x4105 and quotes it. A store bound to no user ends with 0x4104 instead.
  ASSERT_TRUE(delete_sdk_user(user->user_id));
  auto result = run({});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), 0x4105u);
  EXPECT_EQ(
      result.error().message(),
      "Execute error [calibrate] (0x4105): SDK user is not available: Internal error: SDK user '" +
          user->user_id + "' not found");
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".ovix" / "calibration" / "recordings"));
}

// The glove's whole calibration session, collected, and then no model published: the fit's
// thread dies or the fit fails, the user's models folder cannot be made, the SDK user changed
// while the poses were collected, or the run was cancelled before its model's save began (while
// the fit ran: the fit's result is not saved).
TEST_P(CalibrateSim, AfterTheCollectionNoModelIsPublishedWhenTheFitOrThePublicationFails) {
  const AfterCollectionFailure& c = GetParam();
  // A left hand's session, matching the left model path checked at the end.
  auto script = test::sim_scenarios::calibration_session_script({.right = false});
  ASSERT_TRUE(script);
  const auto file = home_.path() / "session.json";
  std::ofstream(file) << test::glove_synth::glove_script_json(*script);
  auto user = create_sdk_user("tester", std::nullopt, std::nullopt);
  auto other = create_sdk_user("other", std::nullopt, std::nullopt);
  ASSERT_TRUE(user && other);
  ASSERT_TRUE(SdkManager::global().switch_user(user->user_id));
  const auto models = user_models_dir(user->user_id).value();
  // Clears the path so that a plain file can take the folder's place when the row blocks it. Only
  // the parent is created then, and making the folder over that file must fail.
  std::filesystem::remove_all(models);
  if (c.block_models) {
    std::filesystem::create_directories(models.parent_path());
    std::ofstream(models) << "a file where the folder goes";
  }
  // This replacement is global to the process, not part of the run, so it must be in place before
  // the action starts and undone afterwards.
  set_calibrate_fit(c.fit);
  connect({"--glove-script", file.string()});
  // Both flags are written on the run's side and read by the switcher thread, hence atomic.
  std::atomic<bool> last_pose{false};
  std::atomic<bool> done{false};
  // Switches the user while the action is running, from a thread of its own; the progress callback
  // only raises a flag. It polls every 5 ms and stops at the last pose in the row that switches,
  // or when the run is over in the others.
  std::thread switcher([&] {
    while (!done && !(c.switch_user && last_pose))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Tested again because the loop also ends through `done`; a run that failed before the last
    // pose must not switch users.
    if (c.switch_user && last_pose) {
      EXPECT_TRUE(SdkManager::global().switch_user(other->user_id));
    }
  });
  auto result = run({}, c.cancel, [&](const FeedbackEvent& e) {
    // Six poses are collected, so index 5, counted from 0, is the last one.
    if (e.u32("step_index") == 5u) last_pose = true;
  });
  // Must be set before the join: in rows that do not switch users, nothing else ends the thread's
  // loop.
  done = true;
  switcher.join();
  // Restored before the first ASSERT on the result, which would leave the test and carry the
  // replacement into the next one.
  set_calibrate_fit({});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), c.code);
  EXPECT_TRUE(result.error().message().starts_with(c.message)) << result.error().message();
  // Whatever the failure, the user who started the run must have no left hand model.
  EXPECT_FALSE(
      std::filesystem::exists(user_hand_model_path(user->user_id, HandSide::Left).value()));
}

std::vector<AfterCollectionFailure> after_collection_failures() {
  // Throws instead of returning an error. The exception must not escape the action: it becomes
  // 0x4202 with the exception's text at the end.
  const CalibrateFit dies = [](korvel::PoseFrames,
                               bool) -> Result<korvel::CalibrationResult, korvel::CalibrateError> {
    throw std::runtime_error("solver state corrupted");
  };
  // Returns an error in the ordinary way, which gives 0x4203, and the pose set here appears in the
  // message.
  const CalibrateFit fails = [](korvel::PoseFrames,
                                bool) -> Result<korvel::CalibrationResult, korvel::CalibrateError> {
    korvel::CalibrateError e;
    e.kind = korvel::CalibrateError::Kind::PoseHasNoFrames;
    e.pose = "pinch_ring";
    return fail(e);
  };
  // One token for both sides: the lambda below captures a copy and the first row carries another,
  // so cancelling in the fit reaches the run.
  const base::channel::CancellationToken stop;
  // Cancels and still returns a fitted model. The fit itself succeeds, so it is the cancellation
  // alone that must keep the model from being saved.
  const CalibrateFit cancelled =
      [stop](korvel::PoseFrames,
             bool) -> Result<korvel::CalibrationResult, korvel::CalibrateError> {
    stop.cancel();
    korvel::CalibrationResult fitted;
    fitted.urdf_xml = "<robot name=\"fitted\"/>";
    return fitted;
  };
  // The last two rows give no fit, so lib/korvel's runs if the action gets that far; their
  // failures come from the blocked folder and the changed user.
  return {
      {"cancelled while the fit runs", false, false, 0x4103,
       "Execute error [calibrate] (0x4103): Calibration cancelled by user", cancelled, stop},
      {"the fit's thread dies", false, false, 0x4202,
       "Execute error [calibrate] (0x4202): Calibration task panicked: solver state corrupted",
       dies},
      {"the fit fails", false, false, 0x4203,
       "Execute error [calibrate] (0x4203): Calibration failed: pose 'pinch_ring' has no frames",
       fails},
      {"models folder blocked", true, false, 0x4207,
       "Execute error [calibrate] (0x4207): Failed to publish calibrated hand model: "},
      {"user switched", false, true, 0x4209,
       "Execute error [calibrate] (0x4209): SDK user changed during calibration: "},
  };
}

INSTANTIATE_TEST_SUITE_P(, CalibrateSim, ::testing::ValuesIn(after_collection_failures()),
                         [](const ::testing::TestParamInfo<AfterCollectionFailure>& info) {
                           // GoogleTest accepts only letters, digits and underscores in a test's
                           // name, so the spaces and apostrophes of the row's name have to go.
                           return test::param_name(info.param.name);
                         });

TEST_F(CalibrateSim, CancellingDuringCollectionEndsTheRunCancelled) {
  auto user = create_sdk_user("tester", std::nullopt, std::nullopt);
  ASSERT_TRUE(user) << user.error().message();
  ASSERT_TRUE(SdkManager::global().switch_user(user->user_id));
  connect();
  base::channel::CancellationToken cancel;
  std::vector<std::string> states;
  // Guards `states`, which the progress callback fills while the run is going on.
  std::mutex mutex;
  // The wait of 1.5 seconds lets the collection begin and report progress first; cancelling at
  // once could leave no states and no recorded messages to check. The captured copy shares its
  // state with the token given to the run.
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(1500ms);
    cancel.cancel();
  });
  auto result = run({{"recording_source", ActionParamValue::from_string("ovix_cli")}}, cancel,
                    [&](const FeedbackEvent& e) {
                      std::lock_guard lock(mutex);
                      // An event without a state is kept as "?", which then fails the comparison
                      // with "waiting_stable".
                      states.push_back(e.string("state").value_or("?"));
                    });
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Execute error [calibrate] (0x4103): Calibration cancelled by user");
  EXPECT_FALSE(states.empty());  // the waving hand never holds the pinch: waiting_stable only
  for (const auto& s : states) EXPECT_EQ(s, "waiting_stable");

  const auto root = home_.path() / ".ovix" / "calibration" / "recordings";
  std::vector<std::filesystem::path> runs;
  for (const auto& e : std::filesystem::directory_iterator(root)) runs.push_back(e.path());
  // Exactly one run folder, so the manifest and the recording read below belong to this run.
  ASSERT_EQ(runs.size(), 1u);
  // The source passed as a parameter is part of the folder's name.
  EXPECT_NE(runs[0].filename().string().find("-ovix_cli-"), std::string::npos);
  auto manifest =
      base::json::parse(test::mcap::read_file_bytes((runs[0] / "manifest.json").string()));
  ASSERT_TRUE(manifest);
  const auto& m = manifest->as_object();
  // Cancelling must still close the manifest: it needs the final status and an end time, not just
  // what was known at the start.
  EXPECT_EQ(m.find("status")->as_string(), "cancelled");
  EXPECT_TRUE(m.find("ended_at")->is_string());
  EXPECT_EQ(m.find("sdk_user_id")->as_string(), user->user_id);
  // MCAP keeps its index near the end of the file, so an indexed read also shows that the
  // recording was finished properly and not cut off.
  auto full =
      test::mcap::read_indexed(test::mcap::read_file_bytes((runs[0] / "full.mcap").string()));
  ASSERT_TRUE(full) << full.error();
  EXPECT_FALSE(full->messages.empty());
  // A cancelled run leaves its recording behind but no hand model.
  EXPECT_FALSE(
      std::filesystem::exists(user_hand_model_path(user->user_id, HandSide::Left).value()));
}

}  // namespace
}  // namespace ovix::sdk
